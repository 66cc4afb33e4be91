// The scripted language model keeps the real client's contract: time-outs, failures, order.
#include <gtest/gtest.h>

#include "clients/FakeLLMProvider.h"
#include "support/TestSupport.h"

using namespace tovrin;
using namespace tovrin::clients;
using tovrin::test::runTask;
using namespace std::chrono_literals;

namespace {

std::optional<LLMFailure> failureOf(QCoro::Task<LLMReply>&& task) {
  try {
    runTask(std::move(task));
  } catch (const LLMException& e) {
    return e.failure;
  }
  return std::nullopt;
}

TEST(FakeLLMProvider, AnswersInOrderRecordsCallsAndHonoursTimeouts) {
  async::ManualClock clock;
  FakeLLMProvider fake(clock);
  fake.reply("一", "length");
  fake.fail(LLMFailure(LLMError::unauthorized()));
  fake.reply("slow", "stop", 5000ms);

  LLMProviderConfig config;
  config.model = "m";
  EXPECT_EQ(runTask(fake.complete({ChatMessage::user("a")}, config, "k", 0.2, 10, 3500ms)), (LLMReply{"一", "length"}));
  EXPECT_EQ(failureOf(fake.complete({}, config, "", 0.0, 10, 3500ms)), LLMFailure(LLMError::unauthorized()));

  // A step slower than the time-out ends in timeout once the time-out has passed.
  auto slow = fake.complete({}, config, "k", 0.0, 10, 3500ms);
  clock.advance(3499ms);
  EXPECT_FALSE(slow.isReady());
  clock.advance(1ms);
  EXPECT_EQ(failureOf(std::move(slow)), LLMFailure(LLMError::timeout()));

  // Queue empty: the fallback, an empty complete reply.
  EXPECT_EQ(runTask(fake.complete({}, config, "k", 0.0, 10, 1s)), (LLMReply{"", "stop"}));
  ASSERT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls()[0].messages, std::vector<ChatMessage>{ChatMessage::user("a")});
  EXPECT_EQ(fake.calls()[0].apiKey, "k");
  EXPECT_EQ(fake.calls()[0].timeout, 3500ms);
}

TEST(FakeLLMProvider, ModelListAndProbe) {
  FakeLLMProvider fake;
  LLMProviderConfig config;
  fake.models = {"a", "b"};
  EXPECT_TRUE(runTask(fake.listModels(config, "k")).empty());  // no list path: no list
  config.modelListPath = "/models";
  EXPECT_EQ(runTask(fake.listModels(config, "k")), (std::vector<std::string>{"a", "b"}));
  fake.connectivity = ConnectivityReport{false, false, std::nullopt, "invalid_api_key", std::nullopt};
  EXPECT_EQ(runTask(fake.testConnectivity(config, "k")).errorCode, "invalid_api_key");
  EXPECT_EQ(fake.connectivityCalls(), 1);
}

}  // namespace
