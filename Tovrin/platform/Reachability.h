#pragma once
// Whether the machine has a network path, as the operating system sees it.
#include <functional>

namespace tovrin::platform {

class Reachability {
 public:
  enum class State { Unknown, Disconnected, Local, Site, Online };
  using Handler = std::function<void(State)>;

  virtual ~Reachability() = default;

  // False when the system offers no way to know (no backend); the state is then Unknown.
  virtual bool available() const = 0;
  virtual State current() const = 0;
  // `handler` is called on the main thread with each new state. One handler at a time;
  // an empty one removes it.
  virtual void setHandler(Handler handler) = 0;
};

}  // namespace tovrin::platform
