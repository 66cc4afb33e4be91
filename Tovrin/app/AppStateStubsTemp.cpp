// Temporary bodies of the operations still to be built.
#include "app/AppState.h"

namespace tovrin::app {

struct AppState::LiveStream {};

void AppState::bootstrap() {}
void AppState::showReadyToast() {}
void AppState::requestAccessibility() {}
void AppState::send(const DictationEvent&) {}
void AppState::perform(const DictationEffect&) {}
void AppState::syncPhase() {}
void AppState::upgradeToCommandMode() {}
void AppState::handleHotkeyEvent(const desktop::HotkeyEvent&) {}
void AppState::startPump() {}
void AppState::startAudio() {}
void AppState::stopAudioAndTranscribe() {}
void AppState::cancelAudio() {}
void AppState::snapshotFrontmostApp() {}
void AppState::captureSelection() {}
void AppState::applySelection(const desktop::SelectionReader::AccessibilitySelection&) {}
void AppState::teardownStreaming() {}
void AppState::startMaxDurationTimer(std::chrono::milliseconds) {}
void AppState::cancelMaxDurationTimer() {}
void AppState::scheduleFailedExpiry(std::chrono::milliseconds) {}
void AppState::recordHistory() {}
void AppState::flashHUD(const QString&) {}
void AppState::playSound(SoundCue) {}
void AppState::askForMicrophone() {}
std::int64_t AppState::pcmPeak(const QByteArray&) { return 0; }
void AppState::startStreaming(std::uint64_t) {}
QString AppState::recognitionAccount() const { return {}; }
void AppState::finishStreaming(std::shared_ptr<LiveStream>, std::uint64_t, QByteArray) {}
void AppState::transcribeOneShot(QByteArray) {}
void AppState::handleASRError(const ASRError&, const QByteArray&) {}
void AppState::saveRescueAndFail(const QByteArray&, const QString&) {}
QString AppState::loggableText(const std::string&) const { return {}; }

}  // namespace tovrin::app
