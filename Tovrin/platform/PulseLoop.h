#pragma once
// What the PulseAudio connections (microphone, cue sounds) share about libpulse's
// threaded loop and the streams on it.
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace tovrin::platform::pulse {

// libpulse's thread runs every callback with this lock held; everything that touches a
// context or a stream from another thread takes it too.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

namespace detail {
inline void onAbandonedState(pa_stream* s, void*) {
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY: pa_stream_disconnect(s); break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      break;
    default: break;
  }
}
}  // namespace detail

// Lets go of a stream no longer wanted (with the loop lock held): none of its callbacks
// runs again, and it is closed on the server, now or, while the server has not yet
// answered its creation, once it does.
inline void releaseStream(pa_stream* s) {
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      break;
    case PA_STREAM_CREATING:
    case PA_STREAM_UNCONNECTED:
      pa_stream_set_state_callback(s, &detail::onAbandonedState, nullptr);
      break;
    default:
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      break;
  }
}

}  // namespace tovrin::platform::pulse
