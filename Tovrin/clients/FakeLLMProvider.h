#pragma once
// A scripted LLMProviding for tests of the code that drives the language model (cleanup,
// command mode, health checks). It records every call and answers from a queue of
// steps; each step may take a while on an injectable clock and honours the caller's
// time-out the way the real client does.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/Async.h"
#include "clients/LLMProviding.h"

namespace tovrin::clients {

class FakeLLMProvider final : public LLMProviding {
 public:
  struct Call {
    std::vector<ChatMessage> messages;
    LLMProviderConfig config;
    std::string apiKey;
    double temperature = 0;
    int maxTokens = 0;
    std::chrono::milliseconds timeout{0};
  };
  struct Step {
    std::variant<LLMReply, LLMFailure> outcome;
    std::chrono::milliseconds delay{0};  // a delay at or past the caller's time-out ends in timeout
  };

  explicit FakeLLMProvider(async::Clock& clock = async::Clock::system()) : clock_(clock) {}

  void enqueue(Step step) { steps_.push_back(std::move(step)); }
  void reply(std::string text, std::string finishReason = "stop",
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    enqueue(Step{LLMReply{std::move(text), std::move(finishReason)}, delay});
  }
  void fail(LLMFailure failure, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    enqueue(Step{std::move(failure), delay});
  }
  // The answer once the queue is empty (an empty "stop" reply unless set).
  void setFallback(Step step) { fallback_ = std::move(step); }

  std::vector<std::string> models;
  std::optional<LLMFailure> modelsFailure;
  ConnectivityReport connectivity{true, true, 1, std::nullopt, std::nullopt};

  const std::vector<Call>& calls() const { return calls_; }
  int listModelsCalls() const { return listModelsCalls_; }
  int connectivityCalls() const { return connectivityCalls_; }
  std::size_t pendingSteps() const { return steps_.size(); }

  QCoro::Task<LLMReply> complete(std::vector<ChatMessage> messages, LLMProviderConfig config, std::string apiKey,
                                 double temperature, int maxTokens, std::chrono::milliseconds timeout) override;
  QCoro::Task<std::vector<std::string>> listModels(LLMProviderConfig config, std::string apiKey) override;
  QCoro::Task<ConnectivityReport> testConnectivity(LLMProviderConfig config, std::string apiKey) override;

 private:
  async::Clock& clock_;
  std::deque<Step> steps_;
  Step fallback_{LLMReply{"", "stop"}, std::chrono::milliseconds(0)};
  std::vector<Call> calls_;
  int listModelsCalls_ = 0;
  int connectivityCalls_ = 0;
};

}  // namespace tovrin::clients
