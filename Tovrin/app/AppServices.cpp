#include "app/AppServices.h"

#include <QDesktopServices>

#include "clients/AudioRecorder.h"
#include "desktop/PermissionHelpers.h"
#include "desktop/TextInjector.h"
#include "platform/KeychainSecretStore.h"
#include "platform/PulseAudioInput.h"
#include "platform/QtSoundPlayer.h"
#include "platform/Trust.h"
#include "platform/X11Clipboard.h"
#include "platform/X11KeyEventSource.h"
#include "platform/X11KeyboardLayout.h"
#include "platform/X11KeySynthesizer.h"
#include "platform/X11PrimarySelection.h"
#include "platform/X11SecureInputProbe.h"
#include "platform/X11WindowSystem.h"

namespace tovrin::app {

AppServices AppServices::forDesktop() {
  AppServices s;
  s.keySource = std::make_unique<platform::X11KeyEventSource>();
  s.trust = std::make_shared<platform::X11Trust>();
  s.clipboard = std::make_shared<platform::X11Clipboard>();
  s.primary = std::make_shared<platform::X11PrimarySelection>();
  s.windows = std::make_shared<platform::X11WindowSystem>();
  s.keys = std::make_shared<platform::X11KeySynthesizer>();
  s.secureInput = std::make_shared<platform::X11SecureInputProbe>();
  s.sounds = std::make_shared<platform::QtSoundPlayer>();
  s.keyboardLayout = std::make_shared<platform::X11KeyboardLayout>();
  s.audioInput = std::make_shared<platform::PulseAudioInput>();
  s.terminalAlert = std::make_shared<desktop::MessageBoxTerminalPasteAlert>();
  s.secrets = std::make_shared<KeychainSecretStore>();
  s.mic.status = [] { return MicStatus::authorized; };
  s.mic.request = [] { return clients::AudioRecorder::requestMicPermission(); };
  // Linux desktops have no microphone privacy pane; nothing to open.
  s.mic.openSettings = [] {};
  s.captureStallLimit = std::chrono::seconds(2);
  auto trust = s.trust;
  s.openAccessibilityHelp = [trust] { desktop::Permissions::openAccessibilityPane(*trust); };
  return s;
}

}  // namespace tovrin::app
