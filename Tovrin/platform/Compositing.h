#pragma once
// Whether a compositing manager runs on the screen, so windows may have per-pixel alpha
// (rounded corners, soft shadows). Without one, a translucent window shows black where
// it should be clear, and shapes must come from a window mask instead.
namespace tovrin::platform {

// Main thread; false when the app does not run on X11.
bool compositingManagerRunning();

}  // namespace tovrin::platform
