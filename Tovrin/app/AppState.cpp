#include "app/AppState.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QThread>

#include <stdexcept>

#include "clients/NetworkMonitor.h"
#include "clients/URLSessionLLMClient.h"
#include "core/Text.h"
#include "platform/AudioInput.h"
#include "platform/KeyEventSource.h"
#include "platform/SoundPlayer.h"
#include "platform/Trust.h"
#include "stores/JSONFileStore.h"
#include "app/AppLogging.h"
#include "clients/OneShotASRSession.h"

namespace tovrin::app {

Q_LOGGING_CATEGORY(lcState, "com.tovrin.app.state")
Q_LOGGING_CATEGORY(lcAudio, "com.tovrin.app.audio")

namespace {
// The production realtime session: made, connected, handed over.
QCoro::Task<std::shared_ptr<clients::ASRSession>> connectQwenRealtime(std::string apiKey, std::string model,
                                                                     ASRSessionConfig config, QUrl endpoint,
                                                                     clients::RealtimeTiming timing) {
  auto session = std::make_shared<clients::QwenRealtimeWSSession>(std::move(apiKey), std::move(model),
                                                                  std::move(config), std::move(endpoint), timing);
  co_await session->connect();  // closes its socket before it throws
  co_return std::static_pointer_cast<clients::ASRSession>(session);
}

// The injector and the selection reader work on the same desktop services.
template <typename Services>
Services deskServices(const AppServices& a, async::Clock& clock) {
  Services s;
  s.clipboard = a.clipboard.get();
  s.primary = a.primary.get();
  s.windows = a.windows.get();
  s.keys = a.keys.get();
  s.secureInput = a.secureInput.get();
  s.clock = &clock;
  return s;
}

template <typename T>
void require(const T& service, const char* name) {
  if (!service) throw std::invalid_argument(std::string("AppServices.") + name + " is required");
}
}  // namespace

AppState::AppState(AppServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      clock_(services_.clock ? *services_.clock : async::Clock::system()),
      wallClock_(services_.wallClock ? services_.wallClock : [] { return std::chrono::system_clock::now(); }) {
  require(services_.keySource, "keySource");
  require(services_.trust, "trust");
  require(services_.clipboard, "clipboard");
  require(services_.primary, "primary");
  require(services_.windows, "windows");
  require(services_.keys, "keys");
  require(services_.secureInput, "secureInput");
  require(services_.sounds, "sounds");
  require(services_.audioInput, "audioInput");
  require(services_.terminalAlert, "terminalAlert");
  require(services_.secrets, "secrets");
  if (!services_.mic.status) services_.mic.status = [] { return MicStatus::authorized; };
  if (!services_.mic.request) services_.mic.request = [] { return clients::AudioRecorder::requestMicPermission(); };
  if (!services_.mic.openSettings) services_.mic.openSettings = [] {};
  if (!services_.openAccessibilityHelp) services_.openAccessibilityHelp = [] {};
  const QString root = services_.dataRoot.isEmpty() ? JSONFileStore::defaultRoot() : services_.dataRoot;

  if (services_.network) {
    network_ = services_.network;
  } else {
    ownNetwork_ = std::make_unique<QNetworkAccessManager>();
    network_ = ownNetwork_.get();
  }

  if (!services_.recognition.connectRealtime) {
    services_.recognition.connectRealtime = [endpoint = services_.realtimeEndpoint, timing = services_.realtimeTiming](
                                                std::string apiKey, std::string model, ASRSessionConfig config) {
      return connectQwenRealtime(std::move(apiKey), std::move(model), std::move(config), endpoint, timing);
    };
  }
  if (!services_.recognition.makeOneShot) {
    QNetworkAccessManager* network = network_;
    services_.recognition.makeOneShot = [network](std::string baseURL, std::string model, std::string apiKey) {
      return std::static_pointer_cast<clients::ASRProvider>(std::make_shared<clients::QwenASRFlashProvider>(
          kOneShotModel, "通义千问 ASR Flash",
          ASRCapabilities::contextBiasing() | ASRCapabilities::inlineAudioUpload(), std::move(baseURL),
          std::move(model), std::move(apiKey), network));
    };
  }

  hotkeys_ = std::make_unique<desktop::HotkeyManager>(std::move(services_.keySource), services_.trust, clock_);

  auto inj = deskServices<desktop::TextInjectorServices>(services_, clock_);
  pasteAlert_ = std::make_unique<DictationTerminalPasteAlert>(*services_.terminalAlert);
  inj.alert = pasteAlert_.get();
  injector_ = std::make_unique<desktop::TextInjector>(inj);

  auto sel = deskServices<desktop::SelectionReaderServices>(services_, clock_);
  sel.clipboardLock = injector_->sharedClipboardLock();
  selectionReader_ = std::make_unique<desktop::SelectionReader>(sel);

  recorder_ = std::make_unique<clients::AudioRecorder>(services_.audioInput);
  hud_ = std::make_unique<desktop::HUDPanel>(clock_, services_.hudScreenArea);
  rescue_ = std::make_unique<RescueStore>(root);
  // The waiting count follows the folder whoever changes it: a take's copy still being
  // written when its text was delivered is removed by the store only once it lands.
  connect(rescue_.get(), &RescueStore::itemsChanged, this, &AppState::publishRescueCount);
  history_ = std::make_unique<HistoryStore>(root, nullptr, wallClock_);
  usageStore_ = std::make_unique<UsageStore>(root);
  llm_ = services_.llm ? services_.llm : std::make_shared<clients::URLSessionLLMClient>(network_);
  settingsStore_ = std::make_unique<SettingsStore>(root);
  dictionaryStore_ = std::make_unique<DictionaryStore>(root);
  providerStore_ = std::make_unique<ProviderStore>(root);
  keychain_ = std::make_unique<Keychain>(*services_.secrets, std::chrono::seconds(20), clock_);

  session_ = SessionContext::fresh(now());
  micAuthorized_ = services_.mic.status() == MicStatus::authorized;
}

AppState::~AppState() {
  // The pump ends with the event stream; the timers of a recording end with their token.
  hotkeys_->events().close();
  services_.windows->watchActiveWindow({});
  cancelMaxDurationTimer();
  recorder_->setOnChunk(nullptr);
  teardownStreaming();
}

desktop::Doctor& AppState::doctor() {
  if (!doctor_) doctor_ = std::make_unique<desktop::Doctor>(*hotkeys_, injector_.get());
  return *doctor_;
}

clients::NetworkMonitor& AppState::networkMonitor() {
  if (!services_.networkMonitor) services_.networkMonitor = &clients::NetworkMonitor::shared();
  return *services_.networkMonitor;
}

// ---- Observable setters

template <typename T>
void AppState::storeAndNotify(T& field, const T& value, void (AppState::*changed)()) {
  Q_ASSERT(QThread::currentThread() == thread());
  const bool differs = !(field == value);
  field = value;
  if (differs) emit(this->*changed)();
}

void AppState::setPhase(const Phase& phase) { storeAndNotify(phase_, phase, &AppState::phaseChanged); }

void AppState::setLastOutcome(const QString& text) {
  // What the menu's "上次：" row tells the user, in the log as well: the row is read only in an open menu.
  qCInfo(lcState, "上次：%s", text::excerpt(text.toStdString(), 200).c_str());
  storeAndNotify(lastOutcome_, text, &AppState::lastOutcomeChanged);
}

void AppState::setReport(const OptionalReport& report) {
  report_ = report;
  emit reportChanged();
}

void AppState::setProviderHealth(const ProviderHealth& health) {
  storeAndNotify(providerHealth_, health, &AppState::providerHealthChanged);
}

void AppState::setRescueCount(int count) { storeAndNotify(rescueCount_, count, &AppState::rescueCountChanged); }

void AppState::setUsage(const UsageTally& usage) { storeAndNotify(usage_, usage, &AppState::usageChanged); }

void AppState::setLearnPrompt(const OptionalLearnCandidate& candidate) {
  learnPrompt_ = candidate;
  emit learnPromptChanged();
}

void AppState::setMicAuthorized(bool authorized) {
  storeAndNotify(micAuthorized_, authorized, &AppState::micAuthorizedChanged);
}

QString AppState::keyName(qint64 keyCode) {
  switch (keyCode) {
    case platform::KeyCodes::kOptionRight: return QStringLiteral("右 Alt");
    case platform::KeyCodes::kOptionLeft: return QStringLiteral("左 Alt");
    case platform::KeyCodes::kCommandRight: return QStringLiteral("右 Super");
    case platform::KeyCodes::kCommandLeft: return QStringLiteral("左 Super");
    case platform::KeyCodes::kControlRight: return QStringLiteral("右 Ctrl");
    case platform::KeyCodes::kControlLeft: return QStringLiteral("左 Ctrl");
    case platform::KeyCodes::kShiftRight: return QStringLiteral("右 Shift");
    case platform::KeyCodes::kShiftLeft: return QStringLiteral("左 Shift");
    case platform::KeyCodes::kCapsLock: return QStringLiteral("Caps Lock");
    case platform::KeyCodes::kFn: return QStringLiteral("🌐 Fn");
    default: return QStringLiteral("热键");
  }
}

}  // namespace tovrin::app
