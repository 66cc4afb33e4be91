#include "clients/FakeLLMProvider.h"

namespace tovrin::clients {

QCoro::Task<LLMReply> FakeLLMProvider::complete(std::vector<ChatMessage> messages, LLMProviderConfig config,
                                                std::string apiKey, double temperature, int maxTokens,
                                                std::chrono::milliseconds timeout) {
  calls_.push_back(Call{std::move(messages), std::move(config), std::move(apiKey), temperature, maxTokens, timeout});
  Step step = fallback_;
  if (!steps_.empty()) {
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  if (timeout <= std::chrono::milliseconds::zero()) throw LLMException(LLMFailure(LLMError::timeout()));
  if (step.delay >= timeout) {
    co_await async::sleepFor(timeout, clock_);
    throw LLMException(LLMFailure(LLMError::timeout()));
  }
  if (step.delay > std::chrono::milliseconds::zero()) co_await async::sleepFor(step.delay, clock_);
  if (auto* failure = std::get_if<LLMFailure>(&step.outcome)) throw LLMException(*failure);
  co_return std::get<LLMReply>(step.outcome);
}

QCoro::Task<std::vector<std::string>> FakeLLMProvider::listModels(LLMProviderConfig config, std::string) {
  ++listModelsCalls_;
  if (!config.modelListPath) co_return std::vector<std::string>{};
  if (modelsFailure) throw LLMException(*modelsFailure);
  co_return models;
}

QCoro::Task<ConnectivityReport> FakeLLMProvider::testConnectivity(LLMProviderConfig, std::string) {
  ++connectivityCalls_;
  co_return connectivity;
}

}  // namespace tovrin::clients
