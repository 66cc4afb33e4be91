#pragma once
// X11 keeps a clipboard only while its owner runs. After a dictation we own the
// clipboard (we gave the user's contents back ourselves), on a connection of our own
// that Qt knows nothing of; at quit the contents move to Qt's clipboard, which hands
// them to a running clipboard manager when the application object goes.
#include <qcoro/qcorotask.h>

class QMimeData;

namespace tovrin::platform {
class Clipboard;
struct PasteboardSnapshot;
}  // namespace tovrin::platform

namespace tovrin::shell {

// The snapshot's first item as mime data for Qt's clipboard; null when there is nothing
// to keep (no item, or one marked as a secret).
QMimeData* mimeDataFor(const platform::PasteboardSnapshot& snapshot);

// When `clipboard` holds contents of ours, copies them onto Qt's clipboard.
QCoro::Task<void> handClipboardToQt(platform::Clipboard& clipboard);

}  // namespace tovrin::shell
