#pragma once
// Recognition sessions and factories for the coordinator's tests. Every session records
// what it was asked (chunks, finish, cancel, in order); connections and results are
// answered at once or held as a Deferred that the test settles when it chooses.
#include <QByteArray>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/AppServices.h"
#include "clients/ASRProvider.h"
#include "core/ASRTypes.h"
#include "support/Deferred.h"

namespace tovrin::test {

// What a finish() (or a connect) answers: a text, an ASRError, another failure, or
// nothing yet (held until the test settles `held`).
struct FakeASROutcome {
  struct Hold {};
  std::variant<std::string, ASRError, std::runtime_error, Hold> value = std::string("你好");

  static FakeASROutcome text(std::string t) { return {std::move(t)}; }
  static FakeASROutcome error(ASRError e) { return {std::move(e)}; }
  static FakeASROutcome other(std::string what) { return {std::runtime_error(what)}; }
  static FakeASROutcome hold() { return {Hold{}}; }
};

class FakeASRSession final : public clients::ASRSession {
 public:
  explicit FakeASRSession(FakeASROutcome finishWith) : finishWith_(std::move(finishWith)) {}

  // "send:<bytes>", "finish", "cancel", in call order.
  QStringList calls;
  std::vector<QByteArray> chunks;
  int cancelCount = 0;
  int finishCount = 0;
  // Settles a finish that was held (or is still to come).
  Deferred<ASRResult> heldFinish;
  // When set, every send waits for it (a slow uplink).
  std::optional<DeferredVoid> sendGate;

  QByteArray allAudio() const {
    QByteArray all;
    for (const auto& c : chunks) all.append(c);
    return all;
  }
  void setFinish(FakeASROutcome o) { finishWith_ = std::move(o); }
  // A running update, as the service would send it.
  void emitPartial(const std::string& text) { yieldPartial(ASRPartial{text, false}); }
  void endPartials() { finishPartials(); }

  QCoro::Task<void> send(PCMChunk chunk) override {
    const QByteArray bytes(reinterpret_cast<const char*>(chunk.pcm16k.data()),
                           static_cast<qsizetype>(chunk.pcm16k.size()));
    if (sendGate) {
      DeferredVoid gate = *sendGate;
      co_await gate.wait();
    }
    chunks.push_back(bytes);
    calls.append(QStringLiteral("send:%1").arg(bytes.size()));
  }
  QCoro::Task<ASRResult> finish() override {
    ++finishCount;
    calls.append(QStringLiteral("finish"));
    auto outcome = finishWith_;
    if (std::holds_alternative<FakeASROutcome::Hold>(outcome.value)) {
      auto held = heldFinish;
      co_return co_await held.wait();
    }
    finishPartials();
    if (auto* e = std::get_if<ASRError>(&outcome.value)) throw ASRException(*e);
    if (auto* o = std::get_if<std::runtime_error>(&outcome.value)) throw *o;
    co_return ASRResult::forAudio(std::get<std::string>(outcome.value), allAudio().size());
  }
  QCoro::Task<void> cancel() override {
    ++cancelCount;
    calls.append(QStringLiteral("cancel"));
    finishPartials();
    co_return;
  }

 private:
  FakeASROutcome finishWith_;
};

// One-shot provider and realtime factory in one recorder.
class FakeRecognition {
 public:
  struct RealtimeCall {
    std::string apiKey, model;
    ASRSessionConfig config;
    std::shared_ptr<FakeASRSession> session;
    DeferredVoid connected;  // settled when the connection is answered
  };
  struct OneShotCall {
    std::string baseURL, model, apiKey;
    std::optional<ASRSessionConfig> config;  // set when the session was made
    std::shared_ptr<FakeASRSession> session;
  };

  // Realtime: each connect is answered by the next of these (success when none left).
  // Hold: the test settles `realtime[i].connected` itself.
  std::deque<FakeASROutcome> connectReplies;
  // What each realtime session's finish answers, in order (" 你好" style texts; "你好" when none left).
  std::deque<FakeASROutcome> realtimeFinishes;
  // What each one-shot finish answers, in order ("你好" when none left).
  std::deque<FakeASROutcome> oneShotReplies;
  // Given to every realtime session made from now on.
  std::optional<DeferredVoid> realtimeSendGate;

  std::vector<RealtimeCall> realtime;
  std::vector<OneShotCall> oneShot;

  app::RecognitionFactories factories() {
    app::RecognitionFactories f;
    f.connectRealtime = [this](std::string apiKey, std::string model, ASRSessionConfig config) {
      return connect(std::move(apiKey), std::move(model), std::move(config));
    };
    f.makeOneShot = [this](std::string baseURL, std::string model, std::string apiKey) {
      return std::static_pointer_cast<clients::ASRProvider>(
          std::make_shared<Provider>(this, std::move(baseURL), std::move(model), std::move(apiKey)));
    };
    return f;
  }

  FakeASRSession* lastRealtime() const { return realtime.empty() ? nullptr : realtime.back().session.get(); }
  FakeASRSession* lastOneShot() const { return oneShot.empty() ? nullptr : oneShot.back().session.get(); }

 private:
  static FakeASROutcome next(std::deque<FakeASROutcome>& q, FakeASROutcome fallback) {
    if (q.empty()) return fallback;
    auto o = std::move(q.front());
    q.pop_front();
    return o;
  }

  QCoro::Task<std::shared_ptr<clients::ASRSession>> connect(std::string apiKey, std::string model,
                                                            ASRSessionConfig config) {
    auto session = std::make_shared<FakeASRSession>(next(realtimeFinishes, FakeASROutcome::text("你好")));
    session->sendGate = realtimeSendGate;
    realtime.push_back(RealtimeCall{apiKey, model, config, session, {}});
    DeferredVoid connected = realtime.back().connected;
    const FakeASROutcome reply = next(connectReplies, FakeASROutcome::text(""));
    if (auto* e = std::get_if<ASRError>(&reply.value)) connected.reject(ASRException(*e));
    else if (auto* o = std::get_if<std::runtime_error>(&reply.value)) connected.reject(*o);
    else if (!std::holds_alternative<FakeASROutcome::Hold>(reply.value)) connected.resolve(Done{});
    co_await connected.wait();  // a failed connect leaves nothing open
    co_return std::static_pointer_cast<clients::ASRSession>(session);
  }

  class Provider final : public clients::ASRProvider {
   public:
    Provider(FakeRecognition* owner, std::string baseURL, std::string model, std::string apiKey)
        : owner_(owner) {
      owner_->oneShot.push_back(OneShotCall{std::move(baseURL), std::move(model), std::move(apiKey), {}, nullptr});
      index_ = owner_->oneShot.size() - 1;
    }
    std::string id() const override { return "qwen3-asr-flash"; }
    std::string displayName() const override { return "fake"; }
    ASRCapabilities capabilities() const override { return {}; }
    QCoro::Task<void> validateCredentials() const override { co_return; }
    QCoro::Task<std::shared_ptr<clients::ASRSession>> makeSession(ASRSessionConfig config) const override {
      auto session = std::make_shared<FakeASRSession>(next(owner_->oneShotReplies, FakeASROutcome::text("你好")));
      owner_->oneShot[index_].config = config;
      owner_->oneShot[index_].session = session;
      co_return std::static_pointer_cast<clients::ASRSession>(session);
    }

   private:
    FakeRecognition* owner_;
    std::size_t index_;
  };
};

}  // namespace tovrin::test
