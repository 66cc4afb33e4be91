#include "windows/AppRigFixture.h"

#include <QFile>

#include "desktop/TextInjector.h"
#include "platform/FakeAudioInput.h"
#include "platform/FakeClipboard.h"
#include "platform/FakeKeyEventSource.h"
#include "platform/FakeKeySynthesizer.h"
#include "platform/FakePrimarySelection.h"
#include "platform/FakeSecureInputProbe.h"
#include "platform/FakeSoundPlayer.h"
#include "platform/FakeTrust.h"
#include "platform/FakeWindowSystem.h"

namespace tovrin::test {

namespace {
class NoTerminalAlert final : public desktop::TerminalPasteAlert {
 public:
  QCoro::Task<desktop::TerminalPasteChoice> ask(QString) override { co_return desktop::TerminalPasteChoice::Cancel; }
};

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}
}  // namespace

AppRig::AppRig(const Seed& seed)
    : llm(std::make_shared<clients::FakeLLMProvider>(clock)), secrets(std::make_shared<FakeSecretStore>()) {
  if (!seed.settingsJson.isEmpty()) write(file(QStringLiteral("settings.json")), seed.settingsJson);
  if (!seed.providersJson.isEmpty()) write(file(QStringLiteral("providers.json")), seed.providersJson);
  app::AppServices s;
  s.dataRoot = dir.path();
  s.keySource = std::make_unique<platform::FakeKeyEventSource>();
  s.trust = std::make_shared<platform::FakeTrust>(true);
  s.clipboard = std::make_shared<platform::FakeClipboard>();
  s.primary = std::make_shared<platform::FakePrimarySelection>();
  s.windows = std::make_shared<platform::FakeWindowSystem>();
  s.keys = std::make_shared<platform::FakeKeySynthesizer>();
  s.secureInput = std::make_shared<platform::FakeSecureInputProbe>();
  s.sounds = std::make_shared<platform::FakeSoundPlayer>();
  s.audioInput = std::make_shared<platform::FakeAudioInput>();
  s.terminalAlert = std::make_shared<NoTerminalAlert>();
  s.secrets = secrets;
  s.llm = llm;
  s.clock = &clock;
  state = std::make_unique<app::AppState>(std::move(s));
}

}  // namespace tovrin::test
