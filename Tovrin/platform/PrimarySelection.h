#pragma once
// The X primary selection (PRIMARY): the text most recently selected in any client.
// Command mode reads it as "the selected text", but only when it belongs to the window
// the user is in; xterm pastes from it with Shift+Insert, so we also write it there.
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/Clipboard.h"

namespace tovrin::platform {

struct PrimaryContents {
  enum class State {
    NoOwner,   // nobody holds PRIMARY
    TimedOut,  // the owner did not answer before the deadline
    NoText,    // the owner offers no text
    Text,      // `text` holds the selection (possibly empty)
  };
  State state = State::NoOwner;
  std::uint64_t ownerClient = 0;  // the X client owning PRIMARY (see WindowInfo::client)
  QString text;
};

class PrimarySelection {
 public:
  virtual ~PrimarySelection() = default;

  // Reads PRIMARY's text together with the client that owns it, giving up at `limit`.
  virtual QCoro::Task<PrimaryContents> read(std::chrono::milliseconds limit) = 0;

  // PRIMARY as a selection buffer: snapshot, write, restore, fetch detection.
  virtual Clipboard& buffer() = 0;
};

}  // namespace tovrin::platform
