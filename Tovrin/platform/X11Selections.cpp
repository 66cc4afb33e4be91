/*
 * Owns and reads the X11 CLIPBOARD and PRIMARY selections through two connections of their own.
 * SelectionEngine is a process-wide singleton whose connection is pumped on the GUI thread by a
 * socket notifier. Reads send XConvertSelection and, as coroutines, await the matching
 * SelectionNotify and any INCR chunks, while XFixes notifications bump per-selection change
 * counters. Ownership is handed to OwnerThread, which answers SelectionRequest events on its own
 * thread and connection, including TARGETS, TIMESTAMP, MULTIPLE and incremental transfers. The GUI
 * thread reaches it through a command queue woken by a pipe, and one mutex guards that queue and
 * the per-selection state both threads read.
 */
#include "platform/X11Selections.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <climits>
#include <list>
#include <mutex>
#include <vector>

#include "async/Async.h"
#include "platform/X11ErrorTrap.h"

#include <poll.h>
#include <unistd.h>

// X11 last: its macros (None, Bool, Status, …) clash with Qt.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xlibint.h>  // the connection's resource-id mask
#undef min
#undef max
#include <X11/extensions/Xfixes.h>

namespace tovrin::platform::x11 {

namespace {
Q_LOGGING_CATEGORY(lcSel, "com.tovrin.app.inject")

constexpr std::chrono::milliseconds kIncrTransferLimit{10000};
}  // namespace

// Atom names ↔ atoms for one connection (used by one thread only).
struct AtomCache {
  // Must be set before the first intern or name call, because a cache miss goes to the server on
  // this connection.
  Display* dpy = nullptr;
  std::map<QByteArray, Atom> byName;
  std::map<Atom, QByteArray> byAtom;
  // Interns with only_if_exists False, so an unknown name is created on the server; each name
  // costs one round trip per cache.
  Atom intern(const char* name) {
    auto it = byName.find(QByteArray(name));
    if (it != byName.end()) return it->second;
    const Atom a = XInternAtom(dpy, name, False);
    byName.emplace(QByteArray(name), a);
    byAtom.emplace(a, QByteArray(name));
    return a;
  }
  // Zero (None) gives an empty name without a round trip; a failed XGetAtomName also gives empty
  // and is not cached, so it is asked again next time.
  QByteArray name(Atom a) {
    if (a == 0) return QByteArray();
    auto it = byAtom.find(a);
    if (it != byAtom.end()) return it->second;
    char* n = XGetAtomName(dpy, a);
    if (!n) return QByteArray();
    QByteArray result(n);
    XFree(n);
    byName.emplace(result, a);
    byAtom.emplace(a, result);
    return result;
  }
};

// Serves what we own from a thread and a connection of its own. Qt reads the clipboard
// with a blocking wait on the GUI thread, so an owner on the GUI thread could never
// answer a paste into one of our own windows.
class OwnerThread {
 public:
  // owned drops to false on a SelectionClear or an XFixes-reported loss not older than since;
  // targets stay until the next own or clear, but targets() hides them once owned is false.
  struct SelState {
    bool owned = false;
    // The server time given to the last own(); while it is still CurrentTime, every time
    // comparison against it passes.
    Time since = CurrentTime;
    std::map<QByteArray, SelectionData> targets;
    // Completed text fetches by requesting client (resource-id base): a clipboard
    // manager's fetch must not pass for the target app's.
    std::map<std::uint64_t, std::uint64_t> textFetchesByClient;
  };

  // Opens the connection, creates the hidden owner window, fits the chunk size to the server and
  // makes the wake pipe, then starts run(); it returns false if the display or the pipe cannot be
  // made.
  bool start() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    // Requestors vanish and windows die between a query and its answer: their errors
    // are dropped, never fatal.
    adoptConnection(dpy_);
    atoms_.dpy = dpy_;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // An override-redirect InputOnly window is never mapped or managed; it only owns selections
    // and is the source of replies.
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWOverrideRedirect, &attrs);
    XStoreName(dpy_, win_, "tovrin-selection-owner");
    // Request sizes count 4-byte units: for example, a 65535-unit limit gives 262140 - 1024 =
    // 261116 bytes, which is below the 256 KiB cap and so is kept.
    const long maxRequest = XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
    maxChunk_ = std::min<qsizetype>(256 * 1024, qsizetype(maxRequest) * 4 - 1024);
    // The chunk is rounded down to a multiple of 4, so a chunk of any format (8, 16 or 32 bits)
    // holds whole items.
    maxChunk_ -= maxChunk_ % 4;
    // XSync makes the window exist on the server before the GUI thread can name it as the owner
    // through window().
    XSync(dpy_, False);
    if (pipe(wake_) != 0) return false;
    // From here on, dpy_ is used on the owner thread; other threads reach it only through call().
    thread_ = std::thread([this] { run(); });
    return true;
  }

  Window window() const { return win_; }

  // Main thread: run `fn` on the owner thread and wait for its answer.
  bool call(std::function<bool()> fn) {
    // The promise is shared, so the queued command can still set it after this call has stopped
    // waiting.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = promise->get_future();
    {
      std::lock_guard lk(m_);
      commands_.push_back([fn = std::move(fn), promise] { promise->set_value(fn()); });
    }
    const char byte = 1;
    // One byte on the pipe wakes poll() in run(); the whole queue is drained there, so several
    // commands may share one wake.
    if (write(wake_[1], &byte, 1) != 1) return false;
    // After 3 s the caller gets false, yet the command may still run later on the owner thread.
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
    return answer.get();
  }

  // Runs on the owner thread through call(); the result is true only if XGetSelectionOwner
  // confirms our window, which a time older than the current owner's change can prevent.
  bool own(Atom sel, Time t, std::map<QByteArray, SelectionData> targets) {
    return call([this, sel, t, targets = std::move(targets)]() mutable {
      {
        std::lock_guard lk(m_);
        SelState& st = sels_[sel];
        st.targets = std::move(targets);
        st.since = t;
      }
      XSetSelectionOwner(dpy_, sel, win_, t);
      const bool ok = XGetSelectionOwner(dpy_, sel) == win_;
      std::lock_guard lk(m_);
      sels_[sel].owned = ok;
      return ok;
    });
  }

  // Drops the targets first so that no later request is served with them; the result is true only
  // when the server reports no owner afterwards.
  bool clear(Atom sel, Time t) {
    return call([this, sel, t] {
      {
        std::lock_guard lk(m_);
        SelState& st = sels_[sel];
        st.owned = false;
        st.targets.clear();
      }
      XSetSelectionOwner(dpy_, sel, None, t);
      return XGetSelectionOwner(dpy_, sel) == None;
    });
  }

  // Callable from any thread under m_; an unknown selection counts as not owned.
  bool owns(Atom sel) const {
    std::lock_guard lk(m_);
    auto it = sels_.find(sel);
    return it != sels_.end() && it->second.owned;
  }
  // Empty when not owned, so a selection that was lost never returns the data it was set with.
  std::map<QByteArray, SelectionData> targets(Atom sel) const {
    std::lock_guard lk(m_);
    auto it = sels_.find(sel);
    return it != sels_.end() && it->second.owned ? it->second.targets : std::map<QByteArray, SelectionData>{};
  }
  // Sums the counts of all clients; own() and clear() never reset them, so callers compare values
  // taken before and after.
  std::uint64_t textFetches(Atom sel) const {
    std::lock_guard lk(m_);
    auto it = sels_.find(sel);
    if (it == sels_.end()) return 0;
    std::uint64_t total = 0;
    for (const auto& [client, fetches] : it->second.textFetchesByClient) total += fetches;
    return total;
  }
  // client is a window id with the connection's resource mask cleared, as countFetch and clientOf
  // compute it.
  std::uint64_t textFetchesBy(Atom sel, std::uint64_t client) const {
    std::lock_guard lk(m_);
    auto it = sels_.find(sel);
    if (it == sels_.end()) return 0;
    auto byClient = it->second.textFetchesByClient.find(client);
    return byClient != it->second.textFetchesByClient.end() ? byClient->second : 0;
  }
  // Another client took the selection at `when` (seen through XFixes on the GUI thread).
  void lost(Atom sel, Time when) {
    std::lock_guard lk(m_);
    auto it = sels_.find(sel);
    // A loss stamped earlier than since belongs to an older ownership and is ignored; since ==
    // CurrentTime accepts any loss.
    if (it != sels_.end() && (it->second.since == CurrentTime || when >= it->second.since)) it->second.owned = false;
  }

 private:
  // One pending INCR send: offset counts the bytes already written, started drives the timeout,
  // and text with sel decide whether the finished transfer counts as a text fetch.
  struct OutTransfer {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    int format = 8;
    QByteArray data;
    qsizetype offset = 0;
    bool text = false;
    Atom sel = 0;
    std::chrono::steady_clock::time_point started;
  };

  // The owner thread's loop, which has no exit: handle queued X events, sleep on the X socket and
  // the wake pipe, run commands, drop timed-out transfers, then flush.
  void run() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      // XPending also reads what waits on the socket; events that Xlib already buffered would not
      // make the socket readable again, so they must be drained before poll.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // With no transfers the timeout is -1; otherwise poll wakes in time to purge the oldest
      // transfer.
      poll(fds, 2, msUntilNextStaleTransfer());
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Reads up to 64 wake bytes; any left over make poll return at once on the next turn.
        [[maybe_unused]] auto n = read(wake_[0], buf, sizeof buf);
        std::deque<std::function<void()>> todo;
        {
          std::lock_guard lk(m_);
          // The commands are swapped out and run without m_, because each one locks m_ itself and
          // a std::mutex cannot be locked twice by the same thread.
          todo.swap(commands_);
        }
        for (auto& fn : todo) fn();
      }
      purgeStaleTransfers();
      // Sends what the commands and handlers left in Xlib's output buffer.
      XFlush(dpy_);
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: onRequest(ev.xselectionrequest); break;
      case SelectionClear: {
        std::lock_guard lk(m_);
        auto it = sels_.find(ev.xselectionclear.selection);
        // A clear stamped before our last own() refers to a previous ownership and leaves owned
        // alone.
        if (it != sels_.end() && (ev.xselectionclear.time == CurrentTime || ev.xselectionclear.time >= it->second.since))
          it->second.owned = false;
        break;
      }
      case PropertyNotify: onProperty(ev.xproperty); break;
      default: break;
    }
  }

  // The exact target is tried first; otherwise TEXT gets the UTF8_STRING bytes, and STRING only
  // when the text survives a Latin-1 round trip: "café" converts, but text containing "€" gives
  // nullopt.
  static std::optional<SelectionData> valueFor(const SelState& st, const QByteArray& target) {
    auto it = st.targets.find(target);
    if (it != st.targets.end()) return it->second;
    const auto utf8 = st.targets.find(QByteArray("UTF8_STRING"));
    if (utf8 == st.targets.end()) return std::nullopt;
    if (target == "TEXT") return SelectionData{"UTF8_STRING", 8, utf8->second.data};
    if (target == "STRING") {
      const QString text = QString::fromUtf8(utf8->second.data);
      const QByteArray latin1 = text.toLatin1();
      if (QString::fromLatin1(latin1) == text) return SelectionData{"STRING", 8, latin1};
    }
    return std::nullopt;
  }

  // Always lists TARGETS, TIMESTAMP and MULTIPLE, then the stored names, then TEXT and STRING only
  // when they can be derived and are not already stored.
  static QList<QByteArray> advertisedTargets(const SelState& st) {
    QList<QByteArray> names{"TARGETS", "TIMESTAMP", "MULTIPLE"};
    for (const auto& [name, value] : st.targets) names.append(name);
    for (const char* derived : {"TEXT", "STRING"})
      if (!st.targets.count(derived) && valueFor(st, derived)) names.append(derived);
    return names;
  }

  // data holds format-32 items packed as 4-byte values, while Xlib takes format-32 data as an
  // array of long, which is 8 bytes on LP64 platforms, so each item is widened. Other formats pass
  // their item count: for example, 10 bytes at format 16 are 5 items.
  void writeProperty(Window w, Atom property, Atom type, int format, const QByteArray& data) {
    if (format == 32) {
      std::vector<long> longs(data.size() / 4);
      for (std::size_t i = 0; i < longs.size(); ++i) {
        quint32 v;
        memcpy(&v, data.constData() + i * 4, 4);
        longs[i] = static_cast<long>(v);
      }
      XChangeProperty(dpy_, w, property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(longs.data()), int(longs.size()));
    } else {
      const int unit = format / 8;
      XChangeProperty(dpy_, w, property, type, format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.constData()), int(data.size() / unit));
    }
  }

  // Answers one target into `property` of the requestor. False: we cannot give it.
  bool serveTarget(Atom sel, Window requestor, Atom target, Atom property) {
    const QByteArray name = atoms_.name(target);
    // The state is copied under m_ so that the lock is not held across the X calls below;
    // onRequest only calls this for a selection that is present and owned.
    SelState st;
    {
      std::lock_guard lk(m_);
      st = sels_[sel];
    }
    if (name == "TARGETS") {
      QByteArray packed;
      for (const QByteArray& t : advertisedTargets(st)) {
        // Each atom goes in as a 32-bit value; writeProperty widens it to a long.
        const quint32 a = static_cast<quint32>(atoms_.intern(t.constData()));
        packed.append(reinterpret_cast<const char*>(&a), 4);
      }
      writeProperty(requestor, property, XA_ATOM, 32, packed);
      return true;
    }
    if (name == "TIMESTAMP") {
      // Answers with the server time that own() was given.
      const quint32 t = static_cast<quint32>(st.since);
      writeProperty(requestor, property, XA_INTEGER, 32, QByteArray(reinterpret_cast<const char*>(&t), 4));
      return true;
    }
    const std::optional<SelectionData> value = valueFor(st, name);
    if (!value) return false;
    // An empty type falls back to the target's own name.
    const Atom type = atoms_.intern(value->type.isEmpty() ? name.constData() : value->type.constData());
    const bool text = SelectionEngine::isTextTarget(name);
    // A value bigger than maxChunk_ goes out in pieces: the property first holds the total size
    // with type INCR, and each deletion by the requestor lets onProperty write the next chunk.
    if (value->data.size() > maxChunk_) {
      // Too big for one request: the incremental protocol, one chunk per deletion.
      OutTransfer t;
      t.requestor = requestor;
      t.property = property;
      t.type = type;
      t.format = value->format;
      t.data = value->data;
      t.text = text;
      t.sel = sel;
      t.started = std::chrono::steady_clock::now();
      // Selecting PropertyChangeMask on the requestor's window is what brings its deletions to
      // onProperty.
      XSelectInput(dpy_, requestor, PropertyChangeMask);
      const quint32 size = static_cast<quint32>(value->data.size());
      writeProperty(requestor, property, atoms_.intern("INCR"), 32,
                    QByteArray(reinterpret_cast<const char*>(&size), 4));
      transfers_.push_back(std::move(t));
      return true;
    }
    writeProperty(requestor, property, type, value->format, value->data);
    // Only complete single-request answers are counted here; an INCR answer counts once its empty
    // last chunk has been taken.
    if (text) countFetch(sel, requestor);
    return true;
  }

  void countFetch(Atom sel, Window requestor) {
    // Every client gets the same resource-id mask from the server, so ours tells the
    // requestor's client apart from its window number.
    const std::uint64_t client = std::uint64_t(requestor) & ~std::uint64_t(dpy_->resource_mask);
    std::lock_guard lk(m_);
    ++sels_[sel].textFetchesByClient[client];
  }

  // Stops property events from the requestor only when no other transfer still writes to that
  // window, since several transfers can share one window.
  void dropTransfer(std::list<OutTransfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    for (const auto& t : transfers_)
      if (t.requestor == requestor) return;
    XSelectInput(dpy_, requestor, NoEventMask);
  }

  // How long the loop may sleep: until the oldest transfer runs out of time; with none,
  // until something happens (an idle app never wakes).
  int msUntilNextStaleTransfer() const {
    if (transfers_.empty()) return -1;
    const auto oldest = transfers_.front().started;  // kept in the order they started
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(oldest + kIncrTransferLimit -
                                                                   std::chrono::steady_clock::now());
    // ceil plus 1 ms makes poll wake just after the limit, so the strict > in purgeStaleTransfers
    // sees the transfer as stale. For example, 2.3 ms left gives 3 + 1 = 4 ms; an overdue transfer
    // clamps to 0.
    return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kIncrTransferLimit.count() + 1));
  }

  // Drops transfers whose requestor stopped deleting the property for longer than
  // kIncrTransferLimit; next is taken before the erase so the loop can go on.
  void purgeStaleTransfers() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (now - it->started > kIncrTransferLimit) dropTransfer(it);
      it = next;
    }
  }

  // Only the deletion of a property we are filling moves a transfer on; the first deletion after
  // the INCR size asks for the first chunk.
  void onProperty(const XPropertyEvent& e) {
    if (e.state != PropertyDelete) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      const qsizetype unit = it->format / 8;
      qsizetype chunk = std::min(maxChunk_, it->data.size() - it->offset);
      // The chunk is trimmed to whole items; once offset reaches the end the chunk is 0, and
      // writing that empty value tells the requestor the transfer is over.
      chunk -= chunk % unit;
      writeProperty(it->requestor, it->property, it->type, it->format, it->data.mid(it->offset, chunk));
      if (chunk == 0) {
        // The zero-length chunk ends the transfer: the requestor has every byte.
        if (it->text) countFetch(it->sel, it->requestor);
        // The erase invalidates it, but the function returns right after, so the loop never
        // advances it.
        dropTransfer(it);
      } else {
        it->offset += chunk;
      }
      XFlush(dpy_);
      // Requestor and property together name a single transfer, so one deletion moves only one
      // transfer on.
      return;
    }
  }

  // Every request gets a SelectionNotify; its property stays None, a refusal, unless we own the
  // selection, the request names our window, and its time is not older than our ownership.
  void onRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    bool current = false;
    {
      std::lock_guard lk(m_);
      auto it = sels_.find(req.selection);
      current = it != sels_.end() && it->second.owned && req.owner == win_ &&
                (req.time == CurrentTime || it->second.since == CurrentTime || req.time >= it->second.since);
    }
    if (current) {
      const Atom property = req.property != None ? req.property : req.target;  // obsolete requestors
      if (req.target == atoms_.intern("MULTIPLE")) {
        if (serveMultiple(req.selection, req.requestor, property)) reply.property = property;
      } else if (serveTarget(req.selection, req.requestor, req.target, property)) {
        reply.property = property;
      }
    }
    // The notify is also sent for a refusal, so the requestor stops waiting at once instead of
    // timing out.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  // The requestor's property lists (target, property) atom pairs; each pair is served in turn, a
  // pair we cannot give has its property set to None, and the list is written back with its
  // original type.
  bool serveMultiple(Atom sel, Window requestor, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(dpy_, requestor, property, 0, 0x100000, False, AnyPropertyType, &type, &format, &count,
                           &after, &raw) != Success ||
        !raw || format != 32) {
      if (raw) XFree(raw);
      return false;
    }
    std::vector<long> pairs(reinterpret_cast<long*>(raw), reinterpret_cast<long*>(raw) + count);
    XFree(raw);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (!serveTarget(sel, requestor, Atom(pairs[i]), Atom(pairs[i + 1]))) pairs[i + 1] = None;
    XChangeProperty(dpy_, requestor, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
    return true;
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  // The pipe from call() to run(): call() writes to index 1 and run() reads from index 0.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // start() replaces this with a size fitted to the server's request limit.
  qsizetype maxChunk_ = 64 * 1024;
  AtomCache atoms_;                // owner thread only
  std::list<OutTransfer> transfers_;  // owner thread only
  // Guards sels_ and commands_, which the owner thread shares with callers on other threads.
  mutable std::mutex m_;
  std::map<Atom, SelState> sels_;
  std::deque<std::function<void()>> commands_;
};

// State of the GUI-thread connection: the selection atoms with their change counters, the waiters
// of pending coroutine reads, and the OwnerThread that holds ownership.
struct SelectionEngine::Impl {
  struct SelState {
    Atom atom = 0;
    Time lastOwnOp = CurrentTime;  // our own set/clear, whose XFixes echo is not a change
    // Rises with each foreign owner change and with each of our own successful own() calls, and
    // clear() calls that removed an owner; callers compare values to detect changes.
    std::uint64_t changes = 0;
  };
  // A coroutine parked until dispatch finds an event that match accepts, or until its timer fires;
  // got tells the two apart.
  struct Waiter {
    std::function<bool(const XEvent&)> match;
    XEvent event{};
    bool got = false;
    async::Trigger trigger;
  };

  Display* dpy = nullptr;
  Window root = 0;
  Window win = 0;       // requestor window for our reads
  Window clockWin = 0;  // for server timestamps only
  int fixesEventBase = -1;
  SelState clipboard;
  SelState primary;
  OwnerThread owner;
  AtomCache atoms;
  std::list<std::shared_ptr<Waiter>> waiters;
  // Serialises convert(), so only one read at a time has an answer coming to win.
  async::AsyncMutex readLock;
  // Cycles through 8 property names; see convert().
  unsigned nextProperty = 0;
  // Stops re-entry into pump(), because dispatch resumes coroutines inline while the loop is
  // running.
  bool pumping = false;
  QSocketNotifier* notifier = nullptr;
  // Parent and context of the notifier and timers, so they are destroyed together with Impl.
  QObject context;

  SelState& state(Selection s) { return s == Selection::Clipboard ? clipboard : primary; }
  SelState* stateFor(Atom a) {
    if (a == clipboard.atom) return &clipboard;
    if (a == primary.atom) return &primary;
    return nullptr;
  }

  Atom intern(const char* name) { return atoms.intern(name); }
  QByteArray nameOf(Atom a) { return atoms.name(a); }

  // XQLength counts events that Xlib has already read into its queue; they do not make the socket
  // readable again, so the notifier alone would leave them waiting.
  void schedulePump() {
    if (XQLength(dpy) > 0) QTimer::singleShot(0, &context, [this] { pump(); });
  }

  void pump() {
    if (pumping) return;
    pumping = true;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      dispatch(ev);
    }
    pumping = false;
  }

  // An event goes to the first waiter that matches it only; otherwise to XFixes handling;
  // otherwise it is dropped.
  void dispatch(XEvent& ev) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (!(*it)->match(ev)) continue;
      auto w = *it;
      waiters.erase(it);
      w->event = ev;
      w->got = true;
      w->trigger.fire();  // resumes the waiting coroutine now
      return;
    }
    if (fixesEventBase >= 0 && ev.type == fixesEventBase + XFixesSelectionNotify) {
      onOwnerChange(*reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev));
      return;
    }
    // A late answer to a conversion we stopped waiting for: drop its data.
    if (ev.type == SelectionNotify && ev.xselection.requestor == win && ev.xselection.property != None)
      XDeleteProperty(dpy, win, ev.xselection.property);
  }

  // Ignores the echo of our own own() or clear(), where the owner is us or None at exactly
  // lastOwnOp. Any other change bumps the count, and if the new owner is not us, OwnerThread is
  // told that it lost the selection.
  void onOwnerChange(const XFixesSelectionNotifyEvent& e) {
    SelState* st = stateFor(e.selection);
    if (!st) return;
    const bool ourEcho = (e.owner == owner.window() || e.owner == None) && e.selection_timestamp == st->lastOwnOp &&
                         e.subtype == XFixesSetSelectionOwnerNotify;
    if (ourEcho) return;
    ++st->changes;
    if (e.owner != owner.window()) owner.lost(e.selection, e.selection_timestamp);
  }

  // ---- reading

  QCoro::Task<std::optional<XEvent>> awaitEvent(std::function<bool(const XEvent&)> match,
                                                std::chrono::milliseconds limit) {
    // The waiter and a timer share one trigger; whichever fires first resumes the coroutine, and
    // the waiter is removed either way, so a late match cannot reach it.
    auto w = std::make_shared<Waiter>();
    w->match = std::move(match);
    waiters.push_back(w);
    auto trigger = w->trigger;
    // A negative limit becomes 0, so an expired deadline times out at once but still passes
    // through the event loop.
    const auto timer = async::Clock::system().schedule(std::max(limit, std::chrono::milliseconds(0)),
                                                       [trigger] { trigger.fire(); });
    // Sends the request the caller just queued, and pumps soon in case the answer is already in
    // Xlib's queue.
    XFlush(dpy);
    QTimer::singleShot(0, &context, [this] { pump(); });
    co_await w->trigger;
    async::Clock::system().cancel(timer);
    waiters.remove(w);
    if (!w->got) co_return std::nullopt;
    co_return w->event;
  }

  // Reads and deletes a property of our window. nullopt when it is missing.
  std::optional<SelectionData> takeProperty(Atom property, Atom* typeOut) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // delete=True removes the property as it is read, which during an INCR transfer is what asks
    // the owner for the next chunk; LONG_MAX/4 reads the whole property.
    const int rc = XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                      &count, &after, &raw);
    if (rc != Success || type == None) {
      if (raw) XFree(raw);
      return std::nullopt;
    }
    SelectionData out;
    out.format = format;
    out.type = nameOf(type);
    // Xlib returns format-32 data as longs; they are packed back into 4-byte values, the same
    // layout writeProperty takes.
    if (format == 32) {
      const long* longs = reinterpret_cast<const long*>(raw);
      for (unsigned long i = 0; i < count; ++i) {
        const quint32 v = static_cast<quint32>(longs[i]);
        out.data.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else if (raw) {
      // count is in items, so the byte length is count × format/8: 6 items at format 16 give 12
      // bytes.
      out.data = QByteArray(reinterpret_cast<const char*>(raw), qsizetype(count) * (format / 8));
    }
    if (raw) XFree(raw);
    if (typeOut) *typeOut = type;
    return out;
  }
};

// ---------------------------------------------------------------------------

SelectionEngine* SelectionEngine::instance() {
  // Built on the first call only, even with concurrent callers; a failure makes this and every
  // later call return nullptr, because the lambda never runs again.
  static SelectionEngine* engine = [] () -> SelectionEngine* {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    adoptConnection(dpy);
    auto impl = std::make_unique<Impl>();
    impl->dpy = dpy;
    impl->root = DefaultRootWindow(dpy);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    attrs.override_redirect = True;
    // win receives the PropertyNotify events of INCR reads; clockWin receives those that
    // serverTime() waits for.
    impl->win = XCreateWindow(dpy, impl->root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                              CWEventMask | CWOverrideRedirect, &attrs);
    // A separate window, so that the blocking XWindowEvent in serverTime() never takes a
    // PropertyNotify that a read is waiting for.
    impl->clockWin = XCreateWindow(dpy, impl->root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                   CWEventMask | CWOverrideRedirect, &attrs);
    XStoreName(dpy, impl->win, "tovrin-selections");
    impl->atoms.dpy = dpy;
    impl->clipboard.atom = impl->intern("CLIPBOARD");
    impl->primary.atom = XA_PRIMARY;
    // Without an owner thread the engine is not created at all.
    if (!impl->owner.start()) {
      releaseConnection(dpy);
      XCloseDisplay(dpy);
      return nullptr;
    }
    int fixesError = 0;
    // XFixes reports owner changes made by other clients; both selections watch for a new owner, a
    // destroyed owner window and a closed owner client.
    if (XFixesQueryExtension(dpy, &impl->fixesEventBase, &fixesError)) {
      const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask;
      XFixesSelectSelectionInput(dpy, impl->win, impl->clipboard.atom, mask);
      XFixesSelectSelectionInput(dpy, impl->win, impl->primary.atom, mask);
    } else {
      // Without XFixes, dispatch never sees owner changes, so changeCount reflects only our own
      // own() and clear() calls.
      impl->fixesEventBase = -1;
      qCWarning(lcSel, "X 服务器没有 XFixes，剪贴板变化只能从自己的写入得知");
    }
    XFlush(dpy);
    auto* raw = impl.get();
    // The notifier runs pump() whenever the socket becomes readable.
    raw->notifier = new QSocketNotifier(ConnectionNumber(dpy), QSocketNotifier::Read, &raw->context);
    QObject::connect(raw->notifier, &QSocketNotifier::activated, &raw->context, [raw] { raw->pump(); });
    return new SelectionEngine(std::move(impl));
  }();
  return engine;
}

SelectionEngine::SelectionEngine(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

SelectionEngine::~SelectionEngine() {
  if (d && d->dpy) {
    releaseConnection(d->dpy);
    XCloseDisplay(d->dpy);
  }
}

void* SelectionEngine::display() const { return d->dpy; }
std::uint64_t SelectionEngine::rootWindow() const { return d->root; }
// Uses the same masking as countFetch, so the result can be passed to textFetchCountBy.
std::uint64_t SelectionEngine::clientOf(std::uint64_t window) const {
  return window & ~std::uint64_t(d->dpy->resource_mask);
}
std::uint64_t SelectionEngine::atom(const char* name) { return d->intern(name); }
QByteArray SelectionEngine::atomName(std::uint64_t a) { return d->nameOf(Atom(a)); }
// Lets callers that used the connection directly have any queued events dispatched.
void SelectionEngine::kick() { d->schedulePump(); }

std::uint64_t SelectionEngine::serverTime() {
  // A zero-length append still makes the server stamp a PropertyNotify with its time.
  const Atom a = d->intern("_TOVRIN_TIMESTAMP");
  XChangeProperty(d->dpy, d->clockWin, a, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  // Blocks until that event arrives and takes it off the queue; the pump is scheduled for other
  // events that Xlib read in the meantime.
  XWindowEvent(d->dpy, d->clockWin, PropertyChangeMask, &ev);
  d->schedulePump();
  return ev.xproperty.time;
}

// Case-insensitive, and any name that starts with text/plain counts, such as
// text/plain;charset=utf-8.
bool SelectionEngine::isTextTarget(const QByteArray& target) {
  const QByteArray t = target.toLower();
  return t == "utf8_string" || t == "string" || t == "text" || t == "compound_text" || t.startsWith("text/plain");
}

// The server time is stored as lastOwnOp before taking ownership, so the XFixes echo of this
// change is recognised and not counted a second time; a success counts one change here.
bool SelectionEngine::own(Selection sel, std::map<QByteArray, SelectionData> targets) {
  Impl::SelState& st = d->state(sel);
  const Time t = Time(serverTime());
  st.lastOwnOp = t;
  const bool ok = d->owner.own(st.atom, t, std::move(targets));
  if (ok) ++st.changes;
  return ok;
}

bool SelectionEngine::clear(Selection sel) {
  Impl::SelState& st = d->state(sel);
  const Time t = Time(serverTime());
  // Checked before clearing, so clearing a selection that already had no owner counts no change.
  const bool hadOwner = XGetSelectionOwner(d->dpy, st.atom) != None;
  st.lastOwnOp = t;
  const bool ok = d->owner.clear(st.atom, t);
  if (ok && hadOwner) ++st.changes;
  d->schedulePump();
  return ok;
}

// OwnerThread's view, which a foreign takeover ends through SelectionClear or XFixes.
bool SelectionEngine::ownsNow(Selection sel) const { return d->owner.owns(d->state(sel).atom); }
std::map<QByteArray, SelectionData> SelectionEngine::ownedTargets(Selection sel) const {
  return d->owner.targets(d->state(sel).atom);
}
std::uint64_t SelectionEngine::changeCount(Selection sel) const { return d->state(sel).changes; }
std::uint64_t SelectionEngine::textFetchCount(Selection sel) const {
  return d->owner.textFetches(d->state(sel).atom);
}
std::uint64_t SelectionEngine::textFetchCountBy(Selection sel, std::uint64_t client) const {
  return d->owner.textFetchesBy(d->state(sel).atom, client);
}

// Asks the server directly; the round trip may read events into Xlib's queue, so a pump is
// scheduled.
std::uint64_t SelectionEngine::ownerWindow(Selection sel) {
  const Window w = XGetSelectionOwner(d->dpy, d->state(sel).atom);
  d->schedulePump();
  return w;
}

// Unpacks a format-32 atom list, such as a TARGETS answer; atoms without a name are skipped and a
// trailing partial value is ignored.
QList<QByteArray> SelectionEngine::atomNames(const SelectionData& atomList) {
  QList<QByteArray> names;
  if (atomList.format != 32) return names;
  for (qsizetype i = 0; i + 4 <= atomList.data.size(); i += 4) {
    quint32 a;
    memcpy(&a, atomList.data.constData() + i, 4);
    const QByteArray n = d->nameOf(Atom(a));
    if (!n.isEmpty()) names.append(n);
  }
  return names;
}

// Asks the selection's owner to convert it to target into a property of win, then waits until the
// deadline for the answer and follows INCR to collect large values. The result stays TimedOut
// unless an answer comes; Refused covers a None property and a property that cannot be read.
QCoro::Task<ConvertResult> SelectionEngine::convert(Selection sel, QByteArray target,
                                                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  ConvertResult result;
  result.kind = ConvertResult::Kind::TimedOut;
  // One conversion at a time: each reads its answer from our one window.
  auto held = co_await d->readLock.lock();
  // The deadline also covers the wait for the lock, so a read queued behind slow ones can time out
  // before it asks anything.
  if (left().count() <= 0) co_return result;

  Impl* impl = d.get();
  const Atom selAtom = impl->state(sel).atom;
  const Atom targetAtom = impl->intern(target.constData());
  // A rotating property name: a late answer to an abandoned read never lands in this one.
  const QByteArray propName = "_TOVRIN_SELECTION_" + QByteArray::number(impl->nextProperty++ % 8);
  const Atom property = impl->intern(propName.constData());
  // Clears any stale value, so what is read later is this request's answer.
  XDeleteProperty(impl->dpy, impl->win, property);
  // CurrentTime lets the owner answer with whatever it holds now.
  XConvertSelection(impl->dpy, selAtom, targetAtom, property, impl->win, CurrentTime);
  const Window win = impl->win;
  std::optional<XEvent> notify = co_await impl->awaitEvent(
      [=](const XEvent& e) {
        // A None property also matches, because that is how an owner refuses.
        return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == selAtom &&
               e.xselection.target == targetAtom && (e.xselection.property == property || e.xselection.property == None);
      },
      left());
  if (!notify) co_return result;
  if (notify->xselection.property == None) {
    result.kind = ConvertResult::Kind::Refused;
    co_return result;
  }
  Atom type = 0;
  std::optional<SelectionData> value = impl->takeProperty(property, &type);
  if (!value) {
    result.kind = ConvertResult::Kind::Refused;
    co_return result;
  }
  if (type == impl->intern("INCR")) {
    // Our deletion above asked for the first chunk; each deletion asks for the next.
    SelectionData whole;
    for (;;) {
      std::optional<XEvent> chunkReady = co_await impl->awaitEvent(
          [=](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          left());
      // On timeout the partial value is dropped and the result stays TimedOut.
      if (!chunkReady) {
        XDeleteProperty(impl->dpy, win, property);
        co_return result;
      }
      std::optional<SelectionData> chunk = impl->takeProperty(property, nullptr);
      // A PropertyNewValue whose property is already gone is skipped, and the wait resumes.
      if (!chunk) continue;
      // An empty chunk marks the end of an INCR transfer.
      if (chunk->data.isEmpty()) break;
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.data.append(chunk->data);
    }
    value = std::move(whole);
  }
  // Events that Xlib queued during the reads are dispatched soon after.
  impl->schedulePump();
  result.kind = ConvertResult::Kind::Ok;
  result.value = std::move(*value);
  co_return result;
}

}  // namespace tovrin::platform::x11
