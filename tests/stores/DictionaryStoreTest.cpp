#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stores/DictionaryStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::readBytes;
using test::writeBytes;

DictionaryEntry entry(const char* canonical) {
  DictionaryEntry e;
  e.id = Uuid::random();
  e.canonical = canonical;
  e.aliases = {"alias"};
  e.hitCount = 7;
  return e;
}

Snippet snippet(const char* id, const char* trigger) {
  Snippet s;
  s.id = id;
  s.trigger = trigger;
  s.body = "body of " + std::string(trigger);
  return s;
}

class DictionaryStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/dictionary.json"); }
};

TEST_F(DictionaryStoreTest, StartsEmptyWithoutWriting) {
  DictionaryStore store(root());
  EXPECT_EQ(store.payload(), DictionaryPayload{});
  EXPECT_FALSE(QFileInfo::exists(file()));
}

TEST_F(DictionaryStoreTest, EditsAreWrittenThroughAndReloadEqual) {
  DictionaryStore store(root());
  test::SignalRecorder changed(&store, &DictionaryStore::payloadChanged);
  auto a = entry("Tovrin");
  store.addEntry(a);
  store.addEntry(entry("Qwen"));
  a.aliases = {"托弗林"};
  store.updateEntry(a);
  store.upsertSnippet(snippet("snip_1", "签名"));
  store.upsertSnippet(snippet("snip_2", "地址"));
  store.upsertSnippet(snippet("snip_1", "签名二"));
  EXPECT_EQ(changed.count(), 6);
  ASSERT_EQ(store.payload().snippets.size(), 2u);
  EXPECT_EQ(store.payload().snippets[0].id, "snip_1");  // an edit keeps its place
  EXPECT_EQ(store.payload().snippets[0].trigger, "签名二");
  EXPECT_EQ(store.payload().snippets[1].id, "snip_2");
  EXPECT_EQ(store.payload().entries[0].aliases, std::vector<std::string>{"托弗林"});
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload(), store.payload());

  store.removeSnippet("snip_2");
  store.removeEntry(a.id);
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload(), store.payload());
  EXPECT_EQ(store.payload().entries.size(), 1u);
}

TEST_F(DictionaryStoreTest, UpsertingASnippetReplacesItInPlaceAndFoldsCopiesOfItsId) {
  // A hand-edited file may hold one id twice; the upsert leaves one snippet at the first place.
  QDir().mkpath(root());
  writeBytes(file(), R"({"entries":[],"replacements":[],"learnCandidates":[],"snippets":[
    {"id":"a","trigger":"甲","body":"1","requireConfirm":false,"enabled":true},
    {"id":"dup","trigger":"乙","body":"2","requireConfirm":false,"enabled":true},
    {"id":"c","trigger":"丙","body":"3","requireConfirm":false,"enabled":true},
    {"id":"dup","trigger":"丁","body":"4","requireConfirm":false,"enabled":true}]})");
  DictionaryStore store(root());
  ASSERT_EQ(store.payload().snippets.size(), 4u);
  Snippet edited = store.payload().snippets[1];
  edited.requireConfirm = true;
  store.upsertSnippet(edited);
  store.waitForWrites();
  const DictionaryStore reloaded(root());
  std::vector<std::string> ids;
  for (const auto& s : reloaded.payload().snippets) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "dup", "c"}));
  EXPECT_TRUE(store.payload().snippets[1].requireConfirm);
  EXPECT_EQ(store.payload().snippets[1].trigger, "乙");

  store.upsertSnippet(snippet("new", "戊"));
  EXPECT_EQ(store.payload().snippets.back().id, "new");
}

TEST_F(DictionaryStoreTest, UpdatingAnUnknownEntryLeavesTheFileAlone) {
  DictionaryStore store(root());
  store.addEntry(entry("x"));
  store.waitForWrites();
  const QByteArray before = readBytes(file());
  test::SignalRecorder changed(&store, &DictionaryStore::payloadChanged);
  store.updateEntry(entry("y"));
  store.waitForWrites();
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(DictionaryStoreTest, APairIsOfferedFromItsSecondSighting) {
  DictionaryStore store(root());
  EXPECT_FALSE(store.recordCorrection("通义", "同义"));
  auto second = store.recordCorrection("通义", "同义");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 2);
  auto third = store.recordCorrection("通义", "同义");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->count, 3);
  store.waitForWrites();
  ASSERT_EQ(DictionaryStore(root()).payload().learnCandidates.size(), 1u);
  EXPECT_EQ(DictionaryStore(root()).payload().learnCandidates[0].count, 3);
}

TEST_F(DictionaryStoreTest, CanonicallyEquivalentSpellingsAreOnePairButCaseCounts) {
  DictionaryStore store(root());
  const std::string nfc = "caf\xC3\xA9";   // é precomposed
  const std::string nfd = "cafe\xCC\x81";  // e + combining acute
  store.recordCorrection(nfc, "Cafe");
  auto again = store.recordCorrection(nfd, "Cafe");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count, 2);
  EXPECT_FALSE(store.recordCorrection(nfc, "cafe"));
  EXPECT_EQ(store.payload().learnCandidates.size(), 2u);
}

struct Ignored {
  const char* label;
  std::string from;
  std::string to;
};

class DictionaryIgnoredCorrections : public DictionaryStoreTest,
                                     public ::testing::WithParamInterface<Ignored> {};

TEST_P(DictionaryIgnoredCorrections, ChangeNothingAndWriteNothing) {
  DictionaryStore store(root());
  EXPECT_FALSE(store.recordCorrection(GetParam().from, GetParam().to));
  store.waitForWrites();
  EXPECT_FALSE(QFileInfo::exists(file()));
  EXPECT_TRUE(store.payload().learnCandidates.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DictionaryIgnoredCorrections,
                         ::testing::Values(Ignored{"emptyFrom", "", "x"}, Ignored{"emptyTo", "x", ""},
                                           Ignored{"equal", "same", "same"},
                                           Ignored{"equivalent", "caf\xC3\xA9", "cafe\xCC\x81"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DictionaryStoreTest, AcceptAddsAPinnedLearntWordAndDismissOnlyDrops) {
  DictionaryStore store(root());
  store.recordCorrection("quen", "Qwen");
  auto c = store.recordCorrection("quen", "Qwen");
  store.recordCorrection("tov", "Tovrin");
  ASSERT_TRUE(c);
  store.accept(*c);
  ASSERT_EQ(store.payload().entries.size(), 1u);
  const auto& e = store.payload().entries[0];
  EXPECT_EQ(e.canonical, "Qwen");
  EXPECT_EQ(e.aliases, std::vector<std::string>{"quen"});
  EXPECT_TRUE(e.pinned);
  EXPECT_TRUE(e.autoLearned);
  EXPECT_EQ(e.hitCount, 0);
  ASSERT_EQ(store.payload().learnCandidates.size(), 1u);
  EXPECT_EQ(store.payload().learnCandidates[0].to, "Tovrin");

  store.dismiss(store.payload().learnCandidates[0]);
  EXPECT_TRUE(store.payload().learnCandidates.empty());
  EXPECT_EQ(store.payload().entries.size(), 1u);
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload(), store.payload());
}

TEST_F(DictionaryStoreTest, PairsWithTheSameJoinedTextStayApart) {
  DictionaryStore store(root());
  store.recordCorrection("a→b", "c");
  store.recordCorrection("a", "b→c");
  ASSERT_EQ(store.payload().learnCandidates.size(), 2u);
  store.dismiss(LearnCandidate{"a→b", "c", 1});
  ASSERT_EQ(store.payload().learnCandidates.size(), 1u);
  EXPECT_EQ(store.payload().learnCandidates[0].from, "a");
}

TEST_F(DictionaryStoreTest, AFileWithoutLearnCandidatesIsKeptAsideAndTheStoreStartsEmpty) {
  QDir().mkpath(root());
  DictionaryPayload p;
  p.entries.push_back(entry("keep me"));
  auto j = p.toJson();
  j.erase("learnCandidates");
  const QByteArray text = QByteArray::fromStdString(json::dump(j, 2));
  writeBytes(file(), text);
  LogCapture logs;
  DictionaryStore store(root());
  EXPECT_EQ(store.payload(), DictionaryPayload{});
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("解码 dictionary.json 失败：")),
            1);
  store.addEntry(entry("new"));
  store.waitForWrites();
  EXPECT_EQ(readBytes(store.unreadableFileKeptAside()), text);
}

TEST_F(DictionaryStoreTest, ReplacementsAndHitCountsAreCarriedUnchanged) {
  DictionaryPayload p;
  ReplacementRule r;
  r.id = Uuid::random();
  r.from = "teh";
  r.to = "the";
  r.enabled = false;
  p.replacements.push_back(r);
  p.entries.push_back(entry("kept"));
  QDir().mkpath(root());
  writeBytes(file(), QByteArray::fromStdString(json::dump(p.toJson(), 2)));
  DictionaryStore store(root());
  store.addEntry(entry("other"));
  store.waitForWrites();
  const auto back = DictionaryStore(root()).payload();
  EXPECT_EQ(back.replacements, p.replacements);
  EXPECT_EQ(back.entries[0].hitCount, 7);
}

TEST_F(DictionaryStoreTest, ARemovedEntryOrSnippetComesBackWholeWhereItStood) {
  DictionaryStore store(root());
  DictionaryEntry learnt = entry("学到的词");
  learnt.aliases = {"学到得词", "xuedao"};
  learnt.pinned = false;
  learnt.autoLearned = true;
  learnt.hitCount = 42;
  store.addEntry(entry("甲"));
  store.addEntry(learnt);
  store.addEntry(entry("丙"));
  store.upsertSnippet(snippet("s1", "一"));
  store.upsertSnippet(snippet("s2", "二"));
  const DictionaryPayload before = store.payload();

  store.removeEntry(learnt.id);
  store.removeSnippet("s1");
  store.restoreEntry(learnt, 1);
  store.restoreSnippet(before.snippets[0], 0);
  EXPECT_EQ(store.payload(), before);
  // Already there: nothing is added twice.
  store.restoreEntry(learnt, 0);
  store.restoreSnippet(before.snippets[0], 1);
  EXPECT_EQ(store.payload(), before);
  // The list grew shorter meanwhile: it goes at the end.
  store.removeEntry(learnt.id);
  store.removeEntry(before.entries[2].id);
  store.restoreEntry(learnt, 5);
  ASSERT_EQ(store.payload().entries.size(), 2u);
  EXPECT_EQ(store.payload().entries[1], learnt);
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload(), store.payload());
}

TEST_F(DictionaryStoreTest, TheFileOnlyMovesForwardAndIsNeverSeenHalfWritten) {
  // A store with megabytes in it changed many times in a row while another reader reads
  // the file over and over: every read is a whole file, the words it holds never go
  // back to fewer, and the last change is there in the end.
  DictionaryStore store(root());
  std::string big(1 << 20, 'x');
  Snippet mega = snippet("mega", "大段");
  mega.body = big;
  store.upsertSnippet(mega);
  store.waitForWrites();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0}, backwards{0};
  std::thread reader([&] {
    std::size_t seen = 0;
    while (!done) {
      const QByteArray bytes = readBytes(file());
      const auto j = nlohmann::json::parse(bytes.toStdString(), nullptr, false);
      if (j.is_discarded()) {
        ++torn;
        continue;
      }
      ++reads;
      const std::size_t words = j["entries"].size();
      if (words < seen) ++backwards;
      seen = words;
    }
  });
  for (int i = 0; i < 60; ++i) store.addEntry(entry(("词" + std::to_string(i)).c_str()));
  store.waitForWrites();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(DictionaryStore(root()).payload(), store.payload());
}

TEST_F(DictionaryStoreTest, AStoreGoneRightAfterAChangeHasWrittenIt) {
  // As at quit: the coordinator and its stores go right after the last change.
  DictionaryPayload last;
  {
    DictionaryStore store(root());
    Snippet s = snippet("s", "签名");
    s.body = std::string(3 << 20, 'y');
    store.upsertSnippet(s);
    store.addEntry(entry("最后一个"));
    last = store.payload();
  }
  EXPECT_EQ(DictionaryStore(root()).payload(), last);
}

}  // namespace
}  // namespace tovrin
