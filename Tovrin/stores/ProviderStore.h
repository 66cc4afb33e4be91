#pragma once
// The configured language-model and recognition services with their defaults, in
// "providers.json". Seeded with the DashScope services on first start.
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "core/ProviderConfig.h"
#include "core/Uuid.h"
#include "stores/JSONFileStore.h"

namespace tovrin {

struct ProviderPayload {
  std::vector<LLMProviderConfig> llm;
  std::vector<ASRProviderConfig> asr;
  std::optional<Uuid> defaultLLMID;
  std::optional<Uuid> defaultASRID;

  bool operator==(const ProviderPayload&) const = default;

  json::Json toJson() const;
  // "llm" and "asr" are required arrays; one bad element fails the whole payload.
  static json::Decoded<ProviderPayload> decode(const json::Json& j);
};

class ProviderStore : public QObject {
  Q_OBJECT
 public:
  using Payload = ProviderPayload;
  static inline const QString kFileName = QStringLiteral("providers.json");

  // One DashScope language-model and one DashScope recognition service, both default;
  // fresh ids on every call.
  static Payload seed();

  // `root` is the data folder. A missing file is seeded and saved at once. An
  // undecodable one is logged and moved aside, and the seed is saved in its place.
  explicit ProviderStore(QString root, QObject* parent = nullptr);

  const Payload& payload() const { return payload_; }
  // The entry with the default id, else the first entry, else none.
  std::optional<LLMProviderConfig> defaultLLM() const;
  std::optional<ASRProviderConfig> defaultASR() const;

  // Each mutation saves the whole payload and notifies once. A configuration added or
  // updated is stored without user information in its address; one loaded with some
  // keeps it (it is what makes that service work) and is logged by name.
  void setDefaultLLM(const Uuid& id);  // the id is not checked against the list
  void removeLLM(const Uuid& id);
  void updateLLM(const LLMProviderConfig& config);  // an unknown id changes and saves nothing
  void addLLM(const LLMProviderConfig& config, bool makeDefault);

  const QString& unreadableFileKeptAside() const { return keptAside_; }

 signals:
  void payloadChanged();

 private:
  void commit();

  JSONFileStore files_;
  Payload payload_;
  QString keptAside_;
};

}  // namespace tovrin
