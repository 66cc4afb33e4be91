// PRIMARY is accepted as "the selected text" only for the client that owns it: a read
// that had to wait for its turn must never attribute another client's text to the owner
// it checked before waiting.
#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "ToolRunnerFixture.h"
#include "platform/X11PrimarySelection.h"
#include "platform/X11WindowSystem.h"
#include "support/TestSupport.h"

// X11 last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using tovrin::platform::PrimaryContents;
using tovrin::test::runTask;
using tovrin::test::waitUntil;
using tovrin::test::xclipRead;

namespace {

// Another client that takes PRIMARY and answers every text request with `text`.
class AnsweringOwner {
 public:
  explicit AnsweringOwner(QByteArray text) : text_(std::move(text)) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    pump_.setInterval(1);
    QObject::connect(&pump_, &QTimer::timeout, [this] { answer(); });
    pump_.start();
  }
  ~AnsweringOwner() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void takePrimary() {
    XSetSelectionOwner(dpy_, XA_PRIMARY, win_, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  void answer() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& rq = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = rq.requestor;
      reply.xselection.selection = rq.selection;
      reply.xselection.target = rq.target;
      reply.xselection.time = rq.time;
      reply.xselection.property = None;
      if (rq.target == utf8_) {
        XChangeProperty(dpy_, rq.requestor, rq.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.constData()), int(text_.size()));
        reply.xselection.property = rq.property;
      }
      XSendEvent(dpy_, rq.requestor, False, 0, &reply);
      XFlush(dpy_);
    }
  }

  QByteArray text_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom utf8_ = 0;
  QTimer pump_;
};

}  // namespace

TEST(X11PrimarySelection, AnOwnerChangeWhileTheReadWaitsIsNotTakenForTheCheckedOwner) {
  tovrin::platform::X11PrimarySelection primary;
  tovrin::platform::X11WindowSystem windows;
  QWidget window;
  const std::uint64_t ourClient = windows.clientOf(window.winId());

  QGuiApplication::clipboard()->setText("ours", QClipboard::Selection);
  ASSERT_TRUE(waitUntil([&] { return xclipRead("UTF8_STRING", "primary") == QByteArray("ours"); }));
  AnsweringOwner other("elsewhere");
  ASSERT_TRUE(other.ok());

  // The first read holds the one conversion slot; the second checks the owner (us) and
  // waits for its turn, during which the other client takes PRIMARY.
  auto first = primary.read(500ms);
  auto second = primary.read(500ms);
  other.takePrimary();
  runTask(std::move(first));
  const PrimaryContents late = runTask(std::move(second));

  EXPECT_NE(late.state, PrimaryContents::State::Text)
      << "the other client's \"" << late.text.toStdString() << "\" was read as the selection of client "
      << late.ownerClient << " (ours: " << ourClient << ")";

  // A read that starts after the change sees the new owner's own text.
  const PrimaryContents now = runTask(primary.read(500ms));
  EXPECT_EQ(now.state, PrimaryContents::State::Text);
  EXPECT_EQ(now.text, QString("elsewhere"));
  EXPECT_NE(now.ownerClient, ourClient);
}
