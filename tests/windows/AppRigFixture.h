#pragma once
// An AppState built from fakes over a temporary data folder, for the windows' tests:
// the language model is a FakeLLMProvider on a ManualClock, the secrets a FakeSecretStore.
#include <QTemporaryDir>

#include <memory>

#include "app/AppState.h"
#include "async/Async.h"
#include "clients/FakeLLMProvider.h"
#include "platform/FakeSecretStore.h"

namespace tovrin::test {

struct AppRig {
  // Files written into the data folder before the coordinator (and its stores) start.
  struct Seed {
    QByteArray settingsJson;   // "settings.json"; empty: none
    QByteArray providersJson;  // "providers.json"; empty: none (the store seeds it)
  };

  AppRig() : AppRig(Seed{}) {}
  explicit AppRig(const Seed& seed);

  QString dataRoot() const { return dir.path(); }
  QString file(const QString& name) const { return dir.filePath(name); }

  QTemporaryDir dir;
  async::ManualClock clock;
  std::shared_ptr<clients::FakeLLMProvider> llm;
  std::shared_ptr<FakeSecretStore> secrets;
  std::unique_ptr<app::AppState> state;
};

}  // namespace tovrin::test
