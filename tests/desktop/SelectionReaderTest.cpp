// The selection reader over the fake platform: the PRIMARY owner rule and the copy fallback.
#include <gtest/gtest.h>

#include "InjectionFakesFixture.h"

using namespace std::chrono_literals;
using tovrin::desktop::SelectionReader;
using tovrin::platform::FakeClipboard;
using tovrin::platform::KeyChord;
using tovrin::test::InjectionRig;
using tovrin::test::windowOf;
using Kind = SelectionReader::AccessibilitySelection::Kind;

namespace {
FakeClipboard::Payloads withPassword() {
  return {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}};
}
}  // namespace

TEST(SelectionReader, PrimaryIsTheSelectionOnlyWhenTheFrontWindowsClientOwnsIt) {
  const auto editor = windowOf("Mousepad", 2);
  struct Case {
    const char* name;
    bool hasFront;
    std::optional<std::uint64_t> ownerClient;  // none: nobody owns PRIMARY
    QString text;
    bool timesOut;
    Kind kind;
  };
  const Case cases[] = {
      {"own selection", true, editor.client, "hello 世界 ", false, Kind::text},
      {"own empty selection", true, editor.client, "", false, Kind::empty},
      {"stale selection of another client", true, editor.client + 0x200000, "other", false, Kind::unavailable},
      {"nobody owns PRIMARY", true, std::nullopt, "", false, Kind::unavailable},
      {"owner never answers", true, editor.client, "x", true, Kind::unavailable},
      {"no frontmost window", false, editor.client, "x", false, Kind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectionRig rig;
    if (c.hasFront) rig.windows.front = editor;
    if (c.ownerClient) rig.primary.setForeignSelection(*c.ownerClient, c.text);
    rig.primary.ownerTimesOut = c.timesOut;
    const auto got = rig.finish(rig.reader->selectedTextViaAccessibility());
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.kind == Kind::text ? c.text : QString());
    for (auto limit : rig.primary.readLimits) EXPECT_EQ(limit, SelectionReader::kPrimaryReadLimit);
    EXPECT_TRUE(rig.keys.posted.empty());
  }
}

TEST(SelectionReader, CopyFallbackUnderSecureInputTouchesNothing) {
  InjectionRig rig;
  rig.windows.front = windowOf("Mousepad", 2);
  rig.clipboard.setForeignText("before");
  rig.secure.active = true;
  const auto count = rig.clipboard.changeCount();
  EXPECT_EQ(rig.finish(rig.reader->selectedTextByCopying()), std::nullopt);
  EXPECT_EQ(rig.clipboard.changeCount(), count);
  EXPECT_EQ(rig.clipboard.captureCount, 0);
  EXPECT_TRUE(rig.keys.posted.empty());
}

TEST(SelectionReader, CopyFallback) {
  struct Case {
    const char* name;
    QString app;
    FakeClipboard::Payloads before;
    std::optional<FakeClipboard::Payloads> copied;  // what the app's copy puts there (none: nothing)
    std::optional<QString> result;
    std::optional<KeyChord> chord;
    bool restored;
  };
  const Case cases[] = {
      {"copied text", "Mousepad", {{"UTF8_STRING", "old"}}, FakeClipboard::Payloads{{"UTF8_STRING", "abc"}},
       QString("abc"), KeyChord::CtrlC, true},
      {"nothing selected keeps a password", "Mousepad", withPassword(), std::nullopt, std::nullopt,
       KeyChord::CtrlC, false},
      {"only an image", "Mousepad", {{"UTF8_STRING", "old"}}, FakeClipboard::Payloads{{"image/png", "PNG"}},
       std::nullopt, KeyChord::CtrlC, true},
      {"empty text", "Mousepad", {{"UTF8_STRING", "old"}}, FakeClipboard::Payloads{{"UTF8_STRING", ""}},
       std::nullopt, KeyChord::CtrlC, true},
      {"terminal copies with Ctrl+Shift+C", "Lxterminal", {{"UTF8_STRING", "old"}},
       FakeClipboard::Payloads{{"UTF8_STRING", "$ ls"}}, QString("$ ls"), KeyChord::CtrlShiftC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectionRig rig;
    rig.windows.front = windowOf(c.app, 2);
    rig.clipboard.setForeignContents(c.before);
    if (c.copied) {
      const auto copied = *c.copied;
      rig.keys.onPost = [&rig, copied](KeyChord) {
        rig.clock.schedule(40ms, [&rig, copied] { rig.clipboard.setForeignContents(copied); });
      };
    }
    const auto start = rig.clock.now();
    EXPECT_EQ(rig.finish(rig.reader->selectedTextByCopying()), c.result);
    EXPECT_EQ(rig.keys.posted, std::vector<KeyChord>{*c.chord});
    EXPECT_EQ(rig.clipboard.restores.size(), c.restored ? 1u : 0u);
    const auto expectedAfter = c.restored ? FakeClipboard::Payloads(c.before) : c.before;
    EXPECT_EQ(rig.clipboard.contents(), expectedAfter);
    if (!c.copied) {
      // Polled until the 0.3 s deadline, then the 30 ms settle.
      EXPECT_GE(rig.clock.now() - start, std::chrono::steady_clock::duration(330ms));
    }
  }
}

TEST(SelectionReader, CopyFallbackRestoresWithoutTheConcealedItem) {
  InjectionRig rig;
  rig.windows.front = windowOf("Mousepad", 2);
  rig.clipboard.setForeignContents(withPassword());
  rig.keys.onPost = [&](KeyChord) { rig.clipboard.setForeignText("abc"); };
  EXPECT_EQ(rig.finish(rig.reader->selectedTextByCopying()), QString("abc"));
  EXPECT_TRUE(rig.clipboard.contents().empty()) << "a concealed item is never written back";
}

TEST(SelectionReader, XTermIsReadFromPrimaryAndNeverGetsACopyChord) {
  const auto xterm = windowOf("XTerm", 4);
  struct Case {
    std::uint64_t owner;
    std::optional<QString> result;
  };
  for (const Case& c : {Case{xterm.client, QString("rm -rf build")}, Case{xterm.client + 0x200000, std::nullopt}}) {
    InjectionRig rig;
    rig.windows.front = xterm;
    rig.clipboard.setForeignText("old");
    rig.primary.setForeignSelection(c.owner, "rm -rf build");
    EXPECT_EQ(rig.finish(rig.reader->selectedTextByCopying()), c.result);
    EXPECT_TRUE(rig.keys.posted.empty());
    EXPECT_EQ(rig.clipboard.captureCount, 0);
  }
}

TEST(SelectionReader, CopyFallbackWaitsForARunningPaste) {
  InjectionRig rig;
  rig.windows.front = windowOf("Mousepad", 2);
  rig.clipboard.setForeignText("user");
  auto paste = rig.start(rig.injector->inject("dictated", std::nullopt));
  rig.keys.onPost = [&](KeyChord chord) {
    if (chord == KeyChord::CtrlC) rig.clipboard.setForeignText("selected");
  };
  auto copy = rig.start(rig.reader->selectedTextByCopying());
  ASSERT_TRUE(rig.driveUntil([&] { return paste->has_value() && copy->has_value(); }));
  EXPECT_EQ(**copy, QString("selected"));
  // The copy's snapshot is the user's clipboard, never the dictated item.
  EXPECT_EQ(rig.clipboard.currentText(), QString("user"));
  EXPECT_EQ(rig.keys.posted, (std::vector<KeyChord>{KeyChord::CtrlV, KeyChord::CtrlC}));
}
