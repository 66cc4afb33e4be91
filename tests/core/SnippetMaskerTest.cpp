#include "core/SnippetMasker.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

using M = SnippetMasker;

Snippet snip(std::string id, std::string trigger, std::string body = "BODY", bool confirm = false, bool enabled = true) {
  return Snippet{std::move(id), std::move(trigger), std::move(body), confirm, enabled};
}
std::string tok(const std::string& id) { return M::token(id); }

TEST(SnippetMaskerTest, TokenForm) { EXPECT_EQ(tok("snip_1A2B3C4D"), "\u27E6SNIPPET:snip_1A2B3C4D\u27E7"); }

struct Row {
  std::string name;
  std::string text;
  std::vector<Snippet> snippets;
  std::string masked;
  std::vector<std::string> hits;
};

TEST(SnippetMaskerTest, MaskTable) {
  const std::vector<Row> rows = {
      {"no snippets", "hello", {}, "hello", {}},
      {"empty transcript", "", {snip("a", "x")}, "", {}},
      {"equal lengths keep stored order", "foo bar", {snip("a", "foo"), snip("b", "bar")}, tok("a") + " " + tok("b"),
       {"a", "b"}},
      {"longer trigger containing a shorter one wins", "my home address please",
       {snip("short", "address"), snip("long", "home address")}, "my " + tok("long") + " please", {"long"}},
      {"disabled and empty triggers never match", "sig here",
       {snip("d", "sig", "B", false, false), snip("e", ""), snip("p", "...")}, "sig here", {}},
      {"not inside a longer word", "signature sig2 2sig", {snip("s", "sig")}, "signature sig2 2sig", {}},
      {"next to punctuation", "ok,sig.", {snip("s", "sig")}, "ok," + tok("s") + ".", {"s"}},
      {"next to a Chinese character", "我的sig谢谢", {snip("s", "sig")}, "我的" + tok("s") + "谢谢", {"s"}},
      {"Chinese trigger mid-sentence", "请把我的地址发给他", {snip("addr", "我的地址")}, "请把" + tok("addr") + "发给他",
       {"addr"}},
      {"spoken twice, replaced once", "sig and sig", {snip("s", "sig")}, tok("s") + " and sig", {"s"}},
      {"trigger with a final full stop", "please add my sig now", {snip("s", "My sig.")},
       "please add " + tok("s") + " now", {"s"}},
      {"trigger of only punctuation", "a ... b", {snip("p", "...")}, "a ... b", {}},
      {"case-insensitive, surrounding case kept", "Please ADD My Sig Now", {snip("s", "my sig")},
       "Please ADD " + tok("s") + " Now", {"s"}},
      {"full-width punctuation trimmed from the trigger", "发我的地址吧", {snip("a", "「我的地址」。")},
       "发" + tok("a") + "吧", {"a"}},
      {"window may not start on a space", "x  sig", {snip("s", " sig")}, "x  " + tok("s"), {"s"}},
      {"combining mark is part of the character", "cafe\u0301 cafe", {snip("c", "cafe")}, "cafe\u0301 " + tok("c"),
       {"c"}},
      {"emoji trigger", "ok 👍🏽 done", {snip("t", "👍🏽")}, "ok " + tok("t") + " done", {"t"}},
      {"symbols at a trigger's end are kept", "pay 5$ or 5", {snip("d", "5$")}, "pay " + tok("d") + " or 5", {"d"}},
      {"ASCII digit boundary", "call 911 or 9111", {snip("n", "911")}, "call " + tok("n") + " or 9111", {"n"}},
  };
  for (const Row& row : rows) {
    const auto r = M::mask(row.text, row.snippets);
    EXPECT_EQ(r.masked, row.masked) << row.name;
    EXPECT_EQ(r.hitIDs, row.hits) << row.name;
  }
}

TEST(SnippetMaskerTest, ExpansionsAndConfirmations) {
  const auto r = M::mask("addr then sig then phone",
                         {snip("a", "addr", "1 Main St", true), snip("s", "sig", "Best, A"), snip("p", "phone", "555"),
                          snip("s", "then", "later body")});
  // "phone" (5) then "addr" and "then" (4, stored order) then "sig" (3).
  EXPECT_EQ(r.hitIDs, (std::vector<std::string>{"p", "a", "s", "s"}));
  EXPECT_EQ(r.needsConfirm, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.expansions.at("a"), "1 Main St");
  EXPECT_EQ(r.expansions.at("p"), "555");
  EXPECT_EQ(r.expansions.at("s"), "Best, A");  // the later snippet with the same id overwrites
  EXPECT_EQ(r.masked, tok("a") + " " + tok("s") + " " + tok("s") + " then " + tok("p"));
}

// A short trigger never matches inside the token placed for another snippet: the
// token spells "SNIPPET", "snip" and an 8-digit hex tail, all whole ASCII words.
TEST(SnippetMaskerTest, NeverMatchesInsidePlacedToken) {
  const std::vector<Snippet> snippets = {snip("snip_1A2B3C4D", "我的地址", "北京路1号"), snip("snip_00000001", "snippet", "X"),
                                         snip("snip_00000002", "snip", "Y"), snip("snip_00000003", "1a2b3c4d", "Z")};
  const auto r = M::mask("请寄到我的地址", snippets);
  EXPECT_EQ(r.masked, "请寄到" + tok("snip_1A2B3C4D"));
  EXPECT_EQ(r.hitIDs, (std::vector<std::string>{"snip_1A2B3C4D"}));
  EXPECT_TRUE(M::tokensIntact(r.masked, r.expansions));
  EXPECT_EQ(M::unmask(r.masked, r.expansions), "请寄到北京路1号");

  // Spoken as well, the word still matches outside the token, and the token's
  // brackets count as non-letters for the boundary test.
  const auto both = M::mask("snippet 我的地址snip", snippets);
  EXPECT_EQ(both.masked, tok("snip_00000001") + " " + tok("snip_1A2B3C4D") + tok("snip_00000002"));
  EXPECT_TRUE(M::tokensIntact(both.masked, both.expansions));
  EXPECT_EQ(M::unmask(both.masked, both.expansions), "X 北京路1号Y");
}

TEST(SnippetMaskerTest, TriggerNeverSpansTwoTokensOrATokenEdge) {
  // "b c" would match across the text between two placed tokens only in the original
  // text; once "a b" is a token, "b c" must not reach into it.
  const auto r = M::mask("a b c", {snip("ab", "a b"), snip("bc", "b c")});
  EXPECT_EQ(r.masked, tok("ab") + " c");
  EXPECT_EQ(r.hitIDs, (std::vector<std::string>{"ab"}));
}

TEST(SnippetMaskerTest, RoundTripThroughModel) {
  const auto r = M::mask("嗯 发一下我的地址 还有 my sig", {snip("addr", "我的地址", "北京路1号"), snip("sig", "my sig", "-- A")});
  ASSERT_EQ(r.expansions.size(), 2u);
  // The model kept both tokens and cleaned around them.
  const std::string cleaned = "发一下" + tok("addr") + "，还有 " + tok("sig") + "。";
  ASSERT_TRUE(M::tokensIntact(cleaned, r.expansions));
  EXPECT_EQ(M::unmask(cleaned, r.expansions), "发一下北京路1号，还有 -- A。");
  // Lost or repeated tokens are detected.
  EXPECT_FALSE(M::tokensIntact("发一下，还有 " + tok("sig"), r.expansions));
  EXPECT_FALSE(M::tokensIntact(tok("addr") + tok("addr") + tok("sig"), r.expansions));
  EXPECT_TRUE(M::tokensIntact("anything", {}));
  // A repeated token is replaced at both places.
  EXPECT_EQ(M::unmask(tok("sig") + " and " + tok("sig"), r.expansions), "-- A and -- A");
  // Unknown tokens and near-misses stay as they are.
  EXPECT_EQ(M::unmask(tok("other") + " \u27E6SNIPPET:SIG\u27E7", r.expansions), tok("other") + " \u27E6SNIPPET:SIG\u27E7");
}

}  // namespace
}  // namespace tovrin
