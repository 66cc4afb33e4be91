/*
 * Tests the value types for chat-model calls. ChatMessage has role factories and a JSON form.
 * LLMError cases compare equal only when both the case and every payload match. LLMFailure holds
 * either an LLMError or an OtherLLMError, with describe() text for each. LLMException carries a
 * failure through a std::exception catch. LLMReply and ConnectivityReport are compared as plain
 * values.
 */
#include "core/LLMTypes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tovrin;

TEST(LLMTypes, ChatMessageFactoriesAndWireForm) {
  EXPECT_EQ(ChatMessage::system("s"), (ChatMessage{"system", "s"}));
  EXPECT_EQ(ChatMessage::user("你好"), (ChatMessage{"user", "你好"}));
  EXPECT_EQ(ChatMessage::assistant(""), (ChatMessage{"assistant", ""}));
  EXPECT_NE(ChatMessage::user("a"), ChatMessage::assistant("a"));
  // Output has role before content, keeps "/" raw and escapes the quotes.
  EXPECT_EQ(json::dump(ChatMessage::user("a/b \"x\"").toJson()), R"({"role":"user","content":"a/b \"x\""})");
  // decode ignores key order and unknown keys.
  auto back = ChatMessage::decode(json::parse(R"({"content":"c","role":"system","extra":1})"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), ChatMessage::system("c"));
  // Missing content, null content, a non-string role and a non-object all fail to decode.
  for (const char* bad :
       {R"({"role":"user"})", R"({"role":"user","content":null})", R"({"role":1,"content":"c"})", "[]"}) {
    EXPECT_FALSE(ChatMessage::decode(json::parse(bad)).ok()) << bad;
  }
}

TEST(LLMTypes, ErrorsAreEqualOnlyWithEqualCaseAndPayloads) {
  struct Row {
    LLMError a, b;
    bool equal;
  };
  // An absent optional and an empty string are different payloads, as are no retry delay and 0.0.
  // Different cases with the same text are never equal.
  const Row rows[] = {
      {LLMError::http(500, "c", "m", "r1"), LLMError::http(500, "c", "m", "r1"), true},
      {LLMError::http(500, "c", "m", "r1"), LLMError::http(500, "c", "m", "r2"), false},
      {LLMError::http(500), LLMError::http(502), false},
      {LLMError::http(500, std::nullopt), LLMError::http(500, std::string()), false},
      {LLMError::rateLimited(std::nullopt), LLMError::rateLimited(std::nullopt), true},
      {LLMError::rateLimited(std::nullopt), LLMError::rateLimited(0.0), false},
      {LLMError::rateLimited(2.5), LLMError::rateLimited(2.5), true},
      {LLMError::accountIssue("Arrearage"), LLMError::accountIssue("Arrearage"), true},
      {LLMError::accountIssue("Arrearage"), LLMError::accountIssue("quota"), false},
      {LLMError::network("x"), LLMError::decode("x"), false},
      {LLMError::unauthorized(), LLMError::unauthorized(), true},
      {LLMError::unauthorized(), LLMError::modelNotFound(), false},
      {LLMError::timeout(), LLMError::timeout(), true},
      {LLMError::timeout(), LLMError::network("timeout"), false},
  };
  for (const auto& r : rows) {
    // Streaming LLMError is what prints both sides when a row fails.
    EXPECT_EQ(r.a == r.b, r.equal) << r.a << " vs " << r.b;
  }
}

TEST(LLMTypes, FailureCarriesEitherKindWithADescription) {
  const LLMFailure typed = LLMError::http(429, "Throttling", std::nullopt, "req-1");
  const LLMFailure other = OtherLLMError{"connection refused"};
  // An absent optional prints as nil, and each payload is printed with its field name.
  EXPECT_EQ(describe(typed), "http(status: 429, code: Throttling, message: nil, requestID: req-1)");
  EXPECT_EQ(describe(other), "connection refused");
  EXPECT_NE(typed, other);
  try {
    throw LLMException(LLMError::timeout());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "timeout");
    // A reference dynamic_cast throws bad_cast if the caught object is not an LLMException, which
    // fails the test.
    const auto& le = dynamic_cast<const LLMException&>(e);
    EXPECT_EQ(le.failure, LLMFailure(LLMError::timeout()));
  }
  // is<> checks the active case, and as<> gives a pointer to that case's payload.
  EXPECT_TRUE(LLMError::timeout().is<LLMError::Timeout>());
  ASSERT_NE(LLMError::http(404).as<LLMError::Http>(), nullptr);
  EXPECT_EQ(LLMError::http(404).as<LLMError::Http>()->status, 404);
}

TEST(LLMTypes, ReplyAndReportAreValues) {
  // Of the three finish reasons tried, only "length" counts as truncated.
  EXPECT_TRUE((LLMReply{"abc", "length"}).truncated());
  EXPECT_FALSE((LLMReply{"abc", "stop"}).truncated());
  EXPECT_FALSE((LLMReply{"abc", ""}).truncated());
  EXPECT_NE((LLMReply{"abc", "stop"}), (LLMReply{"abc", ""}));
  // Only latencyMS differs after reset, and that alone makes the reports unequal.
  ConnectivityReport a{true, true, 120, std::nullopt, std::nullopt};
  ConnectivityReport b = a;
  EXPECT_EQ(a, b);
  b.latencyMS.reset();
  EXPECT_NE(a, b);
  // A default-built report has keyValid false.
  EXPECT_FALSE(ConnectivityReport{}.keyValid);
}
