#pragma once
// Our own Xlib connection for the X selections (CLIPBOARD and PRIMARY), the window
// queries and the synthetic keys, driven from the Qt event loop on the main thread.
//
// What we own is served from a thread with a connection of its own (Qt's own clipboard
// reads block the GUI thread, so a GUI-thread owner could not answer our own windows).
// Owning a selection here, rather than through QClipboard, serves every target of a
// snapshot byte for byte (Qt's MIME mapping drops or renames some) and shows when a
// requestor has finished fetching a text target. Reading another client's selection
// goes through XConvertSelection with a deadline, so a hung owner can never block
// the GUI thread (QClipboard's xcb reads wait up to 5 s per format).
//
// No X11 header is included here: Xlib's macros clash with Qt's names.
#include <QByteArray>
#include <QList>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tovrin::platform::x11 {

enum class Selection { Clipboard, Primary };

// One target's value as it travels: the property type, unit size and bytes (16/32-bit
// units packed as 2/4-byte values).
struct SelectionData {
  QByteArray type;
  int format = 8;
  QByteArray data;
};

struct ConvertResult {
  enum class Kind { Ok, Refused, TimedOut, NoDisplay };
  Kind kind = Kind::NoDisplay;
  SelectionData value;
  bool ok() const { return kind == Kind::Ok; }
};

class SelectionEngine {
 public:
  // The process's engine, opened on first use from $DISPLAY; null when there is no
  // X display. Main thread only.
  static SelectionEngine* instance();
  ~SelectionEngine();

  // ---- owning
  // Serves `targets` (target name → value) as the selection from now on. True when the
  // X server confirms we own it.
  bool own(Selection sel, std::map<QByteArray, SelectionData> targets);
  // Leaves the selection without an owner (what a cleared clipboard is on X11).
  bool clear(Selection sel);
  bool ownsNow(Selection sel) const;
  // What we serve while we own it.
  std::map<QByteArray, SelectionData> ownedTargets(Selection sel) const;
  // Moves on every change of the selection's owner (ours and other clients').
  std::uint64_t changeCount(Selection sel) const;
  // Completed transfers of a text target of what we own(ed).
  std::uint64_t textFetchCount(Selection sel) const;
  // … of those, the ones whose requestor window belongs to `client` (see clientOf).
  std::uint64_t textFetchCountBy(Selection sel, std::uint64_t client) const;

  // ---- reading another client's selection
  std::uint64_t ownerWindow(Selection sel);
  QCoro::Task<ConvertResult> convert(Selection sel, QByteArray target, std::chrono::milliseconds limit);
  // Parses a TARGETS answer into target names.
  QList<QByteArray> atomNames(const SelectionData& atomList);

  // ---- shared with the other X11 services of this connection
  void* display() const;  // Display*
  std::uint64_t rootWindow() const;
  std::uint64_t clientOf(std::uint64_t window) const;  // the resource-id base of its client
  std::uint64_t atom(const char* name);
  QByteArray atomName(std::uint64_t atom);
  std::uint64_t serverTime();  // a current X server timestamp
  void kick();                 // process events Xlib may have queued during a round trip

  static bool isTextTarget(const QByteArray& target);

  struct Impl;

 private:
  explicit SelectionEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::platform::x11
