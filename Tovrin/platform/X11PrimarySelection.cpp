#include "platform/X11PrimarySelection.h"

#include "platform/X11Selections.h"

namespace tovrin::platform {

QCoro::Task<PrimaryContents> X11PrimarySelection::read(std::chrono::milliseconds limit) {
  PrimaryContents out;
  x11::SelectionEngine* e = x11::SelectionEngine::instance();
  if (!e) co_return out;
  const std::uint64_t owner = e->ownerWindow(x11::Selection::Primary);
  if (owner == 0) co_return out;
  out.ownerClient = e->clientOf(owner);
  bool timedOut = false;
  const std::optional<QString> text = co_await buffer_.readTextWithin(limit, &timedOut);
  if (e->ownerWindow(x11::Selection::Primary) != owner) {
    // Another client took PRIMARY while this read waited for its turn: what came back is
    // not the selection of the owner checked above, and must never be taken for it.
    out.state = PrimaryContents::State::NoText;
  } else if (text) {
    out.state = PrimaryContents::State::Text;
    out.text = *text;
  } else {
    out.state = timedOut ? PrimaryContents::State::TimedOut : PrimaryContents::State::NoText;
  }
  co_return out;
}

}  // namespace tovrin::platform
