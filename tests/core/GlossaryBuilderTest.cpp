/*
 * Tests GlossaryBuilder's three entry points. terms() flattens canonical names and aliases into
 * one deduplicated list, and asrContext() turns that list into a "Glossary: " line, or nullopt
 * when it is empty. glossary() picks at most `limit` terms for a transcript: when every term fits,
 * it returns all of them in dictionary order. Otherwise it returns pinned entries' terms first,
 * then terms found case-insensitively in the transcript in dictionary order, stopping at the
 * limit. The last test checks that the index path taken for larger dictionaries gives the same
 * answers as text::containsCaseInsensitive.
 */
#include "core/GlossaryBuilder.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Text.h"

namespace tovrin {
namespace {

using G = GlossaryBuilder;
using Terms = std::vector<std::string>;

// Builds a dictionary entry; aliases default to none and pinned to false.
DictionaryEntry entry(std::string canonical, std::vector<std::string> aliases = {}, bool pinned = false) {
  DictionaryEntry e;
  e.canonical = std::move(canonical);
  e.aliases = std::move(aliases);
  e.pinned = pinned;
  return e;
}

// Makes `count` entries named prefix+i+"x", and the first `pinned` of them are pinned. The
// trailing "x" stops one name from containing another, so "term1x" is not found inside "term10x".
std::vector<DictionaryEntry> numbered(int count, int pinned, const std::string& prefix = "term") {
  std::vector<DictionaryEntry> out;
  for (int i = 0; i < count; ++i) out.push_back(entry(prefix + std::to_string(i) + "x", {}, i < pinned));
  return out;
}

TEST(GlossaryBuilderTest, EmptyDictionary) {
  EXPECT_EQ(G::asrContext({}), std::nullopt);
  // Empty canonical names and empty aliases add no terms, so a dictionary made only of them still
  // gives no context.
  EXPECT_EQ(G::asrContext({entry(""), entry("", {""})}), std::nullopt);
  EXPECT_TRUE(G::glossary("anything", {}, 50).empty());
}

TEST(GlossaryBuilderTest, TermListDeduplicatesCanonicalFirst) {
  // Entry one repeats its own canonical name as an alias and has an empty alias, and entry two's
  // canonical name equals an alias of entry one.
  const std::vector<DictionaryEntry> d = {entry("Claude", {"cloud", "", "Claude", "克劳德"}), entry("cloud", {"Cloud"})};
  // Terms keep first-seen order with exact duplicates dropped, but "cloud" and "Cloud" both stay,
  // so deduplication is case-sensitive.
  EXPECT_EQ(G::terms(d), (Terms{"Claude", "cloud", "克劳德", "Cloud"}));
  EXPECT_EQ(G::asrContext(d), "Glossary: Claude, cloud, 克劳德, Cloud");
}

TEST(GlossaryBuilderTest, SelectionTable) {
  struct Row {
    std::string name;
    std::string transcript;
    std::vector<DictionaryEntry> entries;
    std::size_t limit;
    Terms expected;
  };
  // Sixty entries with term0x to term2x pinned, shared by several rows.
  auto sixty = numbered(60, 3);
  // The transcript order of mentions and their case do not matter: TERM59X, term7x and Term40x
  // come out as 7, 40, 59. In "stops at the limit", three pinned terms plus two mentions reach 5,
  // so term12x and term13x are cut. STRASSE matches Straße through case folding. In the alias row
  // only the mentioned alias is returned, not its canonical name.
  const Row rows[] = {
      {"fits the limit: everything, mentioned or not", "nothing here", numbered(10, 0), 50,
       Terms{"term0x", "term1x", "term2x", "term3x", "term4x", "term5x", "term6x", "term7x", "term8x", "term9x"}},
      {"pinned first, then mentioned terms in dictionary order", "TERM59X and term7x, also Term40x", sixty, 50,
       Terms{"term0x", "term1x", "term2x", "term7x", "term40x", "term59x"}},
      {"a mentioned pinned term is not repeated", "term1x", sixty, 50, Terms{"term0x", "term1x", "term2x"}},
      {"60 pinned terms are cut to the first 50", "", numbered(60, 60), 50, [] {
         // Expected list term0x through term49x.
         Terms t;
         for (int i = 0; i < 50; ++i) t.push_back("term" + std::to_string(i) + "x");
         return t;
       }()},
      {"limit 0", "term1x", sixty, 0, Terms{}},
      {"stops at the limit", "term10x term11x term12x term13x", sixty, 5,
       Terms{"term0x", "term1x", "term2x", "term10x", "term11x"}},
      {"case-insensitive beyond ASCII and across Han", "ich mag STRASSE und 通义千问模型",
       {entry("Straße"), entry("通义千问"), entry("Ωmega"), entry("x1"), entry("x2")}, 3,
       Terms{"Straße", "通义千问"}},
      {"pinned terms keep the pinned entries' own order", "nothing",
       {entry("x"), entry("y", {"x"}, true), entry("z"), entry("w")}, 3, Terms{"y", "x"}},
      {"aliases are matched too", "i use cloud code", {entry("Claude Code", {"cloud code"}), entry("A"), entry("B")}, 2,
       Terms{"cloud code"}},
  };
  // The row name is printed with any mismatch.
  for (const Row& r : rows) EXPECT_EQ(G::glossary(r.transcript, r.entries, r.limit), r.expected) << r.name;
}

// The index used for many terms must agree with the plain containment test.
TEST(GlossaryBuilderTest, AgreesWithPlainContainment) {
  // The transcript mixes characters whose case-insensitive matching is easy to get wrong,
  // alongside plain ASCII and Han text.
  const std::string transcript = "Das Ǆ-Zeichen, ﬁle, Kelvin K, ΣΊΣΥΦΟΣ, cafe\u0301, 東京 and 北京, İstanbul, a";
  const std::vector<std::string> probes = {
      "ǆ", "file", "FILE", "k", "kelvin", "σίσυφος", "café", "cafe", "東京", "北京 and", "istanbul",
      "i̇stanbul", "a", "A", ", a", "zz", "京 an", "Das Ǆ-Zeichen, ﬁle, Kelvin K, ΣΊΣΥΦΟΣ, cafe\u0301, 東京 and 北京, İstanbul, a!"};
  std::vector<DictionaryEntry> entries;
  // Enough filler terms that selection goes through the index, none of them mentioned.
  for (int i = 0; i < 5; ++i) entries.push_back(entry("unmentioned" + std::to_string(i)));
  // Probes go in after the fillers, so dictionary order among matches equals probe order.
  for (const auto& p : probes) entries.push_back(entry(p));
  // The limit is one less than the number of terms, so not everything fits and the selection path
  // runs. Nothing is pinned, so the result is just the mentioned probes in order.
  const Terms got = G::glossary(transcript, entries, entries.size() - 1);
  Terms expected;
  // The expected list uses the same plain containment check the index must agree with.
  for (const auto& p : probes)
    if (text::containsCaseInsensitive(transcript, p)) expected.push_back(p);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tovrin
