#pragma once
// Everything the coordinator is built from, in one bundle. The app assembles the real
// one (`AppServices::forDesktop`); tests assemble one from fakes. The platform
// services and the secret store are required (the coordinator refuses to be built
// without them); the fields marked "empty:" fall back to a real service that does
// nothing until it is used.
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "async/Async.h"
#include "clients/ASRProvider.h"
#include "clients/QwenRealtimeWSSession.h"
#include "core/ASRTypes.h"
#include "core/DictionaryRecords.h"
#include "desktop/HUDPanel.h"

class QNetworkAccessManager;

namespace tovrin {
class SecretStore;
namespace platform {
class AudioInput;
class Clipboard;
class KeyboardLayout;
class KeyEventSource;
class KeySynthesizer;
class PrimarySelection;
class SecureInputProbe;
class SoundPlayer;
class Trust;
class WindowSystem;
}  // namespace platform
namespace clients {
class LLMProviding;
class NetworkMonitor;
}  // namespace clients
namespace desktop {
class TerminalPasteAlert;
}
}  // namespace tovrin

namespace tovrin::app {

// The microphone's authorization as the operating system keeps it. A Linux desktop
// does not gate the microphone, so the real answer is always `authorized` and a
// missing or failing device shows up when recording starts instead.
enum class MicStatus { notDetermined, denied, authorized };

struct MicPermission {
  // The current status; never asks.
  std::function<MicStatus()> status;
  // Asks once when undecided, else answers with the recorded decision.
  std::function<QCoro::Task<bool>()> request;
  // Shows the desktop's microphone settings (after a refusal).
  std::function<void()> openSettings;
};

// How recognition sessions are made, so tests can put fakes (or loopback servers) in.
struct RecognitionFactories {
  // A connected realtime session for `apiKey`, `model` and `config`; throws what the
  // connection throws (ASRException), having closed whatever it opened.
  using ConnectRealtime = std::function<QCoro::Task<std::shared_ptr<clients::ASRSession>>(
      std::string apiKey, std::string model, ASRSessionConfig config)>;
  // A one-shot provider for the resolved base URL, model and key.
  using MakeOneShot = std::function<std::shared_ptr<clients::ASRProvider>(std::string baseURL, std::string model,
                                                                          std::string apiKey)>;
  ConnectRealtime connectRealtime;
  MakeOneShot makeOneShot;
};

// Asks whether a snippet that wants confirmation may be inserted (never a nested event
// loop: the answer is awaited). True: insert it.
class SnippetConfirmation {
 public:
  virtual ~SnippetConfirmation() = default;
  virtual QCoro::Task<bool> confirm(Snippet snippet) = 0;
};

struct AppServices {
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The data folder of every store ("…/Tovrin"). Empty: JSONFileStore::defaultRoot().
  QString dataRoot;

  // Platform services.
  std::unique_ptr<platform::KeyEventSource> keySource;
  std::shared_ptr<platform::Trust> trust;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::PrimarySelection> primary;
  std::shared_ptr<platform::WindowSystem> windows;
  std::shared_ptr<platform::KeySynthesizer> keys;
  std::shared_ptr<platform::SecureInputProbe> secureInput;
  std::shared_ptr<platform::SoundPlayer> sounds;
  // Empty: the keymap is not read (no AltGr advice).
  std::shared_ptr<platform::KeyboardLayout> keyboardLayout;
  std::shared_ptr<platform::AudioInput> audioInput;
  std::shared_ptr<desktop::TerminalPasteAlert> terminalAlert;
  std::shared_ptr<SnippetConfirmation> snippetConfirmation;
  MicPermission mic;
  // Explains what the desktop lacks for a global key (there is nothing to grant).
  std::function<void()> openAccessibilityHelp;

  // Secrets, models, recognition, network.
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<clients::LLMProviding> llm;  // empty: URLSessionLLMClient over `network`
  RecognitionFactories recognition;
  QUrl realtimeEndpoint = clients::realtime::productionEndpoint();
  clients::RealtimeTiming realtimeTiming;
  // The one shared URL session; not owned. Null: the coordinator makes its own.
  QNetworkAccessManager* network = nullptr;
  // Not owned. Null: NetworkMonitor::shared(), made when first asked.
  clients::NetworkMonitor* networkMonitor = nullptr;

  // A recording whose input delivers nothing for this long is taken as a device that
  // stopped: the take so far goes on as if the key had been released. Zero: not watched.
  std::chrono::milliseconds captureStallLimit{0};

  // HUD placement (empty: the screen under the mouse).
  desktop::HUDPanel::ScreenArea hudScreenArea;

  // Steady time for every wait and measurement, and the wall clock for dates.
  async::Clock* clock = &async::Clock::system();
  WallClock wallClock = [] { return std::chrono::system_clock::now(); };

  // The desktop's real services for every field above (X11, PulseAudio, Secret
  // Service, the production endpoints). Opens nothing yet.
  static AppServices forDesktop();
};

}  // namespace tovrin::app
