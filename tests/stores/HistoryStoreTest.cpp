/*
 * Tests HistoryStore, which keeps transcript records as one JSON line each in history.jsonl under
 * a temporary root and reads time from a fixed clock. The fixture writes raw bytes into the file
 * and opens fresh stores on the same root, which stand in for restarts or for a second writer.
 * Each test drives append, updateFinal, prune, readAll, tail, recent or lastWithFinalText, then
 * checks file bytes, counts, log messages and permissions. Parameterised tables feed damaged lines
 * to show that the start-up count matches what full decoding returns, and that unreadable lines
 * are moved to a file beside the history on rewrite. Failure tests use /dev/full, file-size
 * limits, and a file or folder placed where the other belongs.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "stores/HistoryStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using namespace std::chrono;
using test::FileSizeLimit;
using test::LogCapture;
using test::modeOf;
using test::namesIn;
using test::readBytes;
using test::writeBytes;

// Log category that LogCapture filters on in every message check below.
const QString kHistoryCat = QStringLiteral("com.tovrin.app.history");
// Every store gets this fixed instant as "now", so default record dates and prune cut-offs stay
// the same from run to run.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'750'000'000));

// Each call gets a fresh random id, so two records built from the same n still compare unequal.
// The default date is one hour before kNow, inside any prune window used here. An empty final is
// replaced by text built from n, so tests that need an empty final clear it after the call.
TranscriptRecord record(int n, system_clock::time_point date = kNow - hours(1), std::string final = {}) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = date;
  r.raw = "第 " + std::to_string(n) + " 条，嗯，原始文本";
  r.final = final.empty() ? "第 " + std::to_string(n) + " 条。" : final;
  // The HistoryScan table edits this provenance's encoded keys ("rawFallback", "httpError",
  // "reason", "_0"), so those cases depend on it.
  r.provenance = CleanupProvenance::rawFallback(FallbackReason::httpError("429"));
  r.appBundleID = "Code";
  r.audioSeconds = 1.5;
  r.asrProviderID = "qwen3-asr-flash";
  // The scan cases edit the encoded timings "recordMS":1200, "asrMS":300 and "llmMS":450, which
  // come from the first three values here.
  r.timings = StageTimings{1200, 300, 450, 20};
  return r;
}

// Gives the exact bytes a store is expected to write: each record's JSON line followed by one line
// feed.
QByteArray linesOf(const std::vector<TranscriptRecord>& records) {
  QByteArray out;
  for (const auto& r : records) out += QByteArray::fromStdString(r.toJsonLine()) + '\n';
  return out;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  // The root does not exist until a store or seed() creates it; the history lives two levels below
  // it in history.noindex.
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString dir() const { return root() + QStringLiteral("/history.noindex"); }
  QString file() const { return dir() + QStringLiteral("/history.jsonl"); }
  void seed(const QByteArray& bytes) {
    QDir().mkpath(dir());
    writeBytes(file(), bytes);
  }
  // The null second argument and the lambda returning kNow are passed on every open, so all stores
  // in a test share one clock.
  std::unique_ptr<HistoryStore> open() {
    return std::make_unique<HistoryStore>(root(), nullptr, [] { return kNow; });
  }
  // Counts line feeds only, so a partial last line without one is not counted.
  int lineCount() const { return int(readBytes(file()).count('\n')); }
};

// Opening with no file creates the folder at 0700 and an empty file at 0600, and logs the load
// message with a count of 0 exactly once.
TEST_F(HistoryStoreTest, FirstStartCreatesAPrivateEmptyFile) {
  LogCapture logs;
  auto store = open();
  EXPECT_TRUE(QFileInfo(file()).isFile());
  EXPECT_EQ(readBytes(file()), QByteArray());
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(store->count(), 0);
  EXPECT_TRUE(store->tail().empty());
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史已加载：0 条")), 1);
}

// The inner scope destroys the writing store before the file is read, so the bytes and the
// reopened store show what was really persisted; historyChanged fires once per append.
TEST_F(HistoryStoreTest, AppendsAreOneLineEachAndSurviveARestart) {
  std::vector<TranscriptRecord> written;
  {
    auto store = open();
    test::SignalRecorder changed(store.get(), &HistoryStore::historyChanged);
    for (int i = 0; i < 3; ++i) {
      written.push_back(record(i));
      store->append(written.back());
    }
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(store->count(), 3);
  }
  EXPECT_EQ(readBytes(file()), linesOf(written));
  auto store = open();
  EXPECT_EQ(store->count(), 3);
  EXPECT_EQ(std::vector<TranscriptRecord>(store->tail().begin(), store->tail().end()), written);
  EXPECT_EQ(store->readAll(), written);
}

// Opening 2200 lines does not compact; only the append does. After it there are 2201 records and
// the newest 2000 are kept, so the first kept is all[2201 - 2000] = all[201]. The 50-record tail
// starts at all[2201 - 50] = all[2151].
TEST_F(HistoryStoreTest, TheAppendAboveTheThresholdCompactsToTheNewest2000) {
  std::vector<TranscriptRecord> all;
  for (int i = 0; i < 2200; ++i) all.push_back(record(i));
  seed(linesOf(all));
  LogCapture logs;
  auto store = open();
  EXPECT_EQ(store->count(), 2200);
  all.push_back(record(2200));
  store->append(all.back());
  EXPECT_EQ(store->count(), 2000);
  EXPECT_EQ(lineCount(), 2000);
  const auto back = store->readAll();
  ASSERT_EQ(back.size(), 2000u);
  EXPECT_EQ(back.front(), all[201]);
  EXPECT_EQ(back.back(), all.back());
  ASSERT_EQ(store->tail().size(), 50u);
  EXPECT_EQ(store->tail().front(), all[2151]);
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史已重写至 2000 条")), 1);

  // The handle follows the new file.
  store->append(record(9999));
  // 2000 compacted lines plus the one new append.
  EXPECT_EQ(lineCount(), 2001);
  EXPECT_EQ(open()->count(), 2001);
}

// One kind of damage, spliced into an otherwise good file by the test below.
struct Corruption {
  const char* label;
  QByteArray before;  // between the good lines
  QByteArray after;   // at the end, without a line feed
};

class HistoryCorruption : public HistoryStoreTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(HistoryCorruption, BadLinesAreSkippedKeptAsideOnRewriteAndNeverSwallowARecord) {
  const auto a = record(1), b = record(2), c = record(3);
  // Enough newer records that the bad line is judged by the start-up scan, not only by
  // the full decoding of the newest lines.
  std::vector<TranscriptRecord> newer;
  for (int i = 0; i < 70; ++i) newer.push_back(record(100 + i));
  // Layout: a, then any damaged middle line, then b, then 70 newer records, then any partial
  // trailing bytes.
  seed(linesOf({a}) + GetParam().before + linesOf({b}) + linesOf(newer) + GetParam().after);
  LogCapture logs;
  auto store = open();
  // 72 = a + b + 70 newer; the damaged line is skipped and reported once in the log.
  EXPECT_EQ(store->count(), 72);
  std::vector<TranscriptRecord> expected{a, b};
  expected.insert(expected.end(), newer.begin(), newer.end());
  EXPECT_EQ(store->readAll(), expected);
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("行无法解码，已跳过")), 1);

  // A new record after a partial last line is still a line of its own.
  store->append(c);
  expected.push_back(c);
  EXPECT_EQ(store->readAll(), expected);
  // A reopened store must read the new record as its own line, giving 73.
  EXPECT_EQ(open()->count(), 73);

  // A rewrite drops the bad lines from the history but keeps them in a file beside it.
  ASSERT_TRUE(store->updateFinal(a.id, "改过的"));
  // The aside file holds a damaged middle line without surrounding whitespace and a partial last
  // line with a line feed added, one line each.
  QByteArray expectedAside;
  if (!GetParam().before.isEmpty()) expectedAside += GetParam().before.trimmed() + '\n';
  if (!GetParam().after.isEmpty()) expectedAside += GetParam().after + '\n';
  const QStringList aside = namesIn(dir()).filter(QStringLiteral("history.jsonl.unreadable-"));
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readBytes(dir() + QLatin1Char('/') + aside[0]), expectedAside);
  // The rewritten history holds only the 73 decodable records.
  EXPECT_EQ(lineCount(), 73);
  auto again = open();
  ASSERT_EQ(again->count(), 73);
  EXPECT_EQ(again->readAll()[0].final, "改过的");
}

// Test names come from each case's label.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryCorruption,
    ::testing::Values(Corruption{"garbageLine", QByteArray("not json at all\n"), QByteArray()},
                      Corruption{"partialLastLine", QByteArray(), QByteArray(R"({"id":"3F2504E0-4F89-41D3)")},
                      Corruption{"invalidUtf8", QByteArray("{\"raw\":\"\xff\xfe\"}\n"), QByteArray()},
                      Corruption{"wrongType",
                                 QByteArray(R"({"id":5})"
                                            "\n"),
                                 QByteArray()}),
    [](const auto& info) { return std::string(info.param.label); });

// The start-up scan judges a line without decoding it; it must agree with the full
// decoding on every kind of damage a line can have.
struct ScanCase {
  const char* label;
  std::string from;  // replaced in a good line …
  std::string to;    // … by this
};

class HistoryScan : public HistoryStoreTest, public ::testing::WithParamInterface<ScanCase> {};

// Replaces the first occurrence of `from` in a freshly encoded good line. The ASSERT makes sure
// the edit really happened, so no case quietly tests an undamaged line. decodeLine gives the
// reference verdict; the store's count must be 70 plus one only if that line decodes, and must
// equal what readAll returns.
TEST_P(HistoryScan, AgreesWithTheFullDecoding) {
  std::string line = record(1).toJsonLine();
  if (!GetParam().from.empty()) {
    const auto at = line.find(GetParam().from);
    ASSERT_NE(at, std::string::npos) << GetParam().from << " in " << line;
    line.replace(at, GetParam().from.size(), GetParam().to);
  }
  const bool decodes = TranscriptRecord::decodeLine(line).ok();
  std::vector<TranscriptRecord> newer;
  for (int i = 0; i < 70; ++i) newer.push_back(record(100 + i));
  seed(QByteArray::fromStdString(line) + '\n' + linesOf(newer));
  auto store = open();
  EXPECT_EQ(store->count(), 70 + (decodes ? 1 : 0)) << line;
  EXPECT_EQ(store->count(), std::int64_t(store->readAll().size())) << line;
}

const std::string kRaw = "\"raw\":\"";
// An unknown member holding arrays nested `levels` deep, followed by "raw".
std::string nestedExtraThenRaw(int levels) {
  return "\"extra\":" + std::string(std::size_t(levels), '[') + std::string(std::size_t(levels), ']') +
         ",\"raw\":";
}
const std::string kDate = "\"date\":\"";

// The table does not state which cases should decode, because the test takes that answer from
// decodeLine. The cases cover escapes, UTF-8 validity, JSON syntax, number forms, wrong types,
// provenance shape, int64 and double limits, dates outside the clock's range, repeated or escaped
// keys, and nesting up to 200,000 levels.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryScan,
    ::testing::Values(
        ScanCase{"good", "", ""}, ScanCase{"escapes", kRaw, kRaw + R"(\u4e2d\n\t\"\\\/)"},
        ScanCase{"surrogatePair", kRaw, kRaw + R"(\ud83d\ude00)"},
        ScanCase{"emoji", kRaw, kRaw + "\xF0\x9F\x98\x80"},
        ScanCase{"loneHighSurrogate", kRaw, kRaw + R"(\ud83dx)"},
        ScanCase{"loneLowSurrogate", kRaw, kRaw + R"(\ude00)"}, ScanCase{"badEscape", kRaw, kRaw + R"(\q)"},
        ScanCase{"overlong", kRaw, kRaw + "\xC0\xAF"},
        ScanCase{"surrogateBytes", kRaw, kRaw + "\xED\xA0\x80"},
        ScanCase{"beyondUnicode", kRaw, kRaw + "\xF4\x90\x80\x80"},
        ScanCase{"truncatedSequence", kRaw, kRaw + "\xE4\xB8"}, ScanCase{"controlChar", kRaw, kRaw + "\x01"},
        ScanCase{"trailingGarbage", "}}", "}} x"},
        ScanCase{"trailingComma", "\"asrProviderID\"", ",\"asrProviderID\""},
        ScanCase{"fractionalDate", "Z\"", ".5Z\""}, ScanCase{"lowerCaseId", "\"id\":\"", "\"id\":\"a"},
        ScanCase{"leadingZero", "\"audioSeconds\":1.5", "\"audioSeconds\":01.5"},
        ScanCase{"bareDot", "\"audioSeconds\":1.5", "\"audioSeconds\":1."},
        ScanCase{"exponent", "\"audioSeconds\":1.5", "\"audioSeconds\":15e-1"},
        ScanCase{"audioAsString", "\"audioSeconds\":1.5", "\"audioSeconds\":\"1.5\""},
        ScanCase{"nullBundle", "\"appBundleID\":\"Code\"", "\"appBundleID\":null"},
        ScanCase{"missingTimings", ",\"timings\":", ",\"timingz\":"},
        ScanCase{"unknownNestedKey", "\"raw\":", "\"extra\":[1,{\"a\":[true,false,null]}],\"raw\":"},
        ScanCase{"topLevelArray", "{\"id\"", "[{\"id\""}, ScanCase{"whitespace", "\"raw\":", " \"raw\" : "},
        ScanCase{"dateNotUtc", "Z\"", "+01:00\""},
        // Lines that look right but do not decode, and unusual lines that do.
        ScanCase{"byteOrderMark", "{\"id\"", "\xEF\xBB\xBF{\"id\""},
        ScanCase{"byteOrderMarkInside", "\"raw\":", "\xEF\xBB\xBF\"raw\":"},
        ScanCase{"unknownProvenanceCase", "\"rawFallback\"", "\"rawFallbak\""},
        ScanCase{"twoProvenanceCases", "{\"rawFallback\"", "{\"cleaned\":{},\"rawFallback\""},
        ScanCase{"provenanceCaseNotAnObject",
                 "{\"rawFallback\":{\"reason\":{\"httpError\":{\"_0\":\"429\"}}}}", "{\"cleaned\":true}"},
        ScanCase{"reasonMissing", "\"reason\":", "\"reasons\":"},
        ScanCase{"reasonTextMissing", "\"_0\":", "\"_1\":"},
        ScanCase{"reasonTextNotAString", "\"_0\":\"429\"", "\"_0\":429"},
        ScanCase{"unknownReasonCase", "\"httpError\"", "\"httpErrors\""},
        ScanCase{"timingFraction", "\"recordMS\":1200", "\"recordMS\":1200.5"},
        ScanCase{"timingWholeFraction", "\"recordMS\":1200", "\"recordMS\":1200.0"},
        ScanCase{"timingExponent", "\"recordMS\":1200", "\"recordMS\":1.2e3"},
        ScanCase{"timingBeyondInt64", "\"recordMS\":1200", "\"recordMS\":9223372036854775808"},
        ScanCase{"timingAtInt64", "\"recordMS\":1200", "\"recordMS\":-9223372036854775808"},
        ScanCase{"timingMissing", "\"asrMS\":", "\"asrMs\":"},
        ScanCase{"llmNull", "\"llmMS\":450", "\"llmMS\":null"},
        ScanCase{"llmAsString", "\"llmMS\":450", "\"llmMS\":\"450\""},
        ScanCase{"audioOverflow", "\"audioSeconds\":1.5", "\"audioSeconds\":1e999"},
        ScanCase{"audioHugeButFinite", "\"audioSeconds\":1.5", "\"audioSeconds\":" + std::string(305, '9')},
        ScanCase{"audioTooHuge", "\"audioSeconds\":1.5", "\"audioSeconds\":" + std::string(400, '9')},
        ScanCase{"dateBeyondClock", "\"date\":\"20", "\"date\":\"95"},
        ScanCase{"dateBeforeClock", "\"date\":\"20", "\"date\":\"12"},
        ScanCase{"repeatedKeyLastBad", "\"raw\":", "\"final\":\"x\",\"raw\":"},
        ScanCase{"repeatedKeyLastGood", "\"raw\":", "\"raw\":5,\"raw\":"},
        ScanCase{"escapedRecordKey", "\"raw\":", "\"r\\u0061w\":"},
        ScanCase{"escapedKeyRepeatsAnother", "\"raw\":", "\"\\u0069d\":\"x\",\"raw\":"},
        ScanCase{"escapedId", "\"id\":\"", "\"id\":\"\\u0030"},
        ScanCase{"deepUnknownValue", "\"raw\":", nestedExtraThenRaw(100)},
        ScanCase{"veryDeepUnknownValue", "\"raw\":", nestedExtraThenRaw(200'000)},
        ScanCase{"fairlyDeepUnknownValue", "\"raw\":", nestedExtraThenRaw(40)},
        ScanCase{"nulInString", kRaw, kRaw + R"(\u0000)"}),
    [](const auto& info) { return std::string(info.param.label); });

// Lines that look like records but do not decode are not counted: the count at start-up
// is the number of records readAll() gives, and compaction judges on it.
TEST_F(HistoryStoreTest, CountIsWhatTheDecoderReads) {
  // Built line by line so exactly which records are good is known.
  QByteArray bytes;
  std::vector<TranscriptRecord> good;
  for (int i = 0; i < 100; ++i) {
    auto r = record(i);
    std::string line = r.toJsonLine();
    if (i % 5 < 3) {  // 60 damaged lines, each well-formed with every key of the right type
      const std::string from = "\"asrMS\":300";
      // Per the expectations below, a fraction in a timing value makes the decoder reject the line
      // even though every key is present.
      line.replace(line.find(from), from.size(), "\"asrMS\":300.5");
    } else {
      good.push_back(r);
    }
    bytes += QByteArray::fromStdString(line) + '\n';
  }
  seed(bytes);
  LogCapture logs;
  auto store = open();
  // 3 of every 5 lines are damaged: 60 of 100, leaving 40.
  EXPECT_EQ(store->count(), 40);
  EXPECT_EQ(store->readAll(), good);
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史已加载：40 条")), 1);
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("60 行无法解码")), 1);
  // With 40 records, fewer than the 50 the tail holds, the tail is the whole history.
  EXPECT_EQ(std::vector<TranscriptRecord>(store->tail().begin(), store->tail().end()), good);
}

TEST_F(HistoryStoreTest, CompactionJudgesOnDecodableRecords) {
  // 2200 records and 100 lines that look right: no compaction at the next append.
  QByteArray bytes;
  for (int i = 0; i < 2200; ++i) {
    std::string line = record(i).toJsonLine();
    // i % 22 == 0 picks 0, 22, ..., 2178, which is 100 lines. Renaming "reason" leaves valid JSON
    // that does not decode, so 2100 records count.
    if (i % 22 == 0) line.replace(line.find("\"reason\""), 8, "\"reasom\"");
    bytes += QByteArray::fromStdString(line) + '\n';
  }
  seed(bytes);
  auto store = open();
  ASSERT_EQ(store->count(), 2100);
  store->append(record(9000));
  EXPECT_EQ(store->count(), 2101);
  // 2101 decodable records stay below the point at which the 2201-record append in the earlier
  // test compacted, so no rewrite happens and the file gains one line.
  EXPECT_EQ(lineCount(), 2201) << "compacted although only 2101 records decode";
}

// Random damage to good lines, thousands of times: whatever the start-up judges, it
// counts exactly the records that readAll() decodes.
TEST_F(HistoryStoreTest, CountAgreesWithReadAllOnRandomDamage) {
  // Fixed seed, so the same damage is produced on every run.
  std::mt19937 rng(20250301);
  // Uniform index in [0, n - 1]; n must be at least 1.
  auto pick = [&](std::size_t n) {
    return std::size_t(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  std::vector<std::string> templates;
  // Six templates that vary the provenance case and leave some optional fields unset, so the
  // damage hits different line shapes; i = 0 and 5 keep record()'s defaults.
  for (int i = 0; i < 6; ++i) {
    auto r = record(i);
    switch (i) {
      case 1:
        r.provenance = CleanupProvenance::cleaned();
        r.appBundleID.reset();
        break;
      case 2:
        r.provenance = CleanupProvenance::rawFallback(FallbackReason::timeout());
        r.timings.llmMS.reset();
        break;
      case 3:
        r.provenance = CleanupProvenance::rawFallback(FallbackReason::guardTripped("长度"));
        break;
      case 4:
        r.provenance = CleanupProvenance::noop();
        r.audioSeconds = 0.000012;
        break;
      default:
        break;
    }
    templates.push_back(r.toJsonLine());
  }
  // Fragments chosen to break or mimic JSON: punctuation, an escaped key letter, number parts,
  // literals, whitespace, a byte order mark, invalid or truncated UTF-8, key/value fragments and a
  // very large integer.
  const std::string pieces[] = {"{",
                                "}",
                                "[",
                                "]",
                                "\"",
                                ":",
                                ",",
                                "\\",
                                "\\u0069",
                                "0",
                                "1",
                                "-",
                                ".",
                                "e",
                                "E",
                                "+",
                                "null",
                                "true",
                                " ",
                                "\t",
                                "\xEF\xBB\xBF",
                                "\xFF",
                                "\xE4\xB8",
                                "\"id\":\"x\",",
                                "\"raw\":1,",
                                "{\"a\":[]}",
                                "1.0",
                                "99999999999999999999"};
  QByteArray bytes;
  // 20000 lines; pick(3) == 0 gives two edits to about a third of them, and one edit to the rest.
  for (int n = 0; n < 20000; ++n) {
    std::string line = templates[pick(templates.size())];
    const int edits = pick(3) == 0 ? 2 : 1;
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = pick(line.size() + 1);
      // Four edit kinds: erase 1 to 3 bytes, insert a piece, overwrite one byte with a piece's
      // first byte, or copy a 1 to 12 byte slice of the line to another position.
      switch (pick(4)) {
        case 0:
          if (at < line.size()) line.erase(at, 1 + pick(3));
          break;
        case 1:
          line.insert(at, pieces[pick(std::size(pieces))]);
          break;
        case 2:
          if (at < line.size()) line[at] = pieces[pick(std::size(pieces))][0];
          break;
        default: {
          const std::size_t from = pick(line.size());
          line.insert(at, line.substr(from, 1 + pick(12)));
        }
      }
    }
    // Keeps each damaged template on exactly one line of the file.
    std::replace(line.begin(), line.end(), '\n', ' ');
    bytes += QByteArray::fromStdString(line) + '\n';
  }
  seed(bytes);
  auto store = open();
  const auto all = store->readAll();
  EXPECT_EQ(store->count(), std::int64_t(all.size()));
  EXPECT_GT(all.size(), 1500u) << "the damage should leave some lines decodable";
  EXPECT_LT(all.size(), 18500u) << "the damage should break most lines";
}

TEST_F(HistoryStoreTest, BlankLinesAreHarmless) {
  const auto a = record(1), b = record(2);
  // Blank lines before and between records produce no records and do not disturb the order.
  seed("\n\n" + linesOf({a}) + "\n\n" + linesOf({b}));
  EXPECT_EQ(open()->readAll(), (std::vector<TranscriptRecord>{a, b}));
}

TEST_F(HistoryStoreTest, SwitchedOffAppendsNothing) {
  auto store = open();
  store->append(record(1));
  const QByteArray before = readBytes(file());
  // Once switched off, an append leaves the file, the count and the tail as they were.
  store->setHistoryEnabled(false);
  store->append(record(2));
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(store->count(), 1);
  EXPECT_EQ(store->tail().size(), 1u);
}

TEST_F(HistoryStoreTest, UpdateFinalReplacesOnlyThatTextAndUnknownIdsTouchNothing) {
  const auto a = record(1), b = record(2);
  seed(linesOf({a, b}));
  auto store = open();
  const QByteArray before = readBytes(file());
  // An unknown id returns false and leaves the file byte-for-byte the same.
  EXPECT_FALSE(store->updateFinal(Uuid::random(), "x"));
  EXPECT_EQ(readBytes(file()), before);

  ASSERT_TRUE(store->updateFinal(b.id, "新的结果"));
  auto expected = b;
  expected.final = "新的结果";
  // The updated text shows in the tail as well as in the file; a's line is unchanged.
  EXPECT_EQ(store->tail().back(), expected);
  EXPECT_EQ(store->readAll(), (std::vector<TranscriptRecord>{a, expected}));
}

TEST_F(HistoryStoreTest, UpdateFinalOnAnEmptyHistoryIsFalse) {
  auto store = open();
  EXPECT_FALSE(store->updateFinal(Uuid::random(), "x"));
}

// Cut-off is seven days before kNow. atCut, exactly seven days old, is kept, and old, one second
// older, is dropped. olderButLater sits after atCut in the file but is 30 days old, so pruning
// goes by date, not by position, and the survivors keep their file order.
TEST_F(HistoryStoreTest, PruneKeepsTheCutOffAndLaterInOrder) {
  const auto old = record(1, kNow - hours(24 * 7) - seconds(1));
  const auto atCut = record(2, kNow - hours(24 * 7));
  const auto newer = record(3, kNow - hours(1));
  const auto olderButLater = record(4, kNow - hours(24 * 30));
  seed(linesOf({old, atCut, olderButLater, newer}));
  auto store = open();
  store->prune(7);
  EXPECT_EQ(store->readAll(), (std::vector<TranscriptRecord>{atCut, newer}));
  EXPECT_EQ(store->count(), 2);
}

// All 2100 records are one hour old, so nothing is old enough to drop, yet prune still trims to
// the newest 2000, starting at all[100].
TEST_F(HistoryStoreTest, PruneAlsoTrimsTo2000) {
  std::vector<TranscriptRecord> all;
  for (int i = 0; i < 2100; ++i) all.push_back(record(i));
  seed(linesOf(all));
  auto store = open();
  store->prune(7);
  EXPECT_EQ(store->count(), 2000);
  EXPECT_EQ(store->readAll().front(), all[100]);
}

// None of these arguments removes anything: no value, zero, a negative count, or day counts too
// large to reach a cut-off. Even a 3650-day-old record stays, and the file is not rewritten.
class HistoryPruneKeepsEverything : public HistoryStoreTest,
                                    public ::testing::WithParamInterface<std::optional<std::int64_t>> {};

TEST_P(HistoryPruneKeepsEverything, AndLeavesTheFileAlone) {
  seed(linesOf({record(1, kNow - hours(24 * 3650)), record(2)}));
  auto store = open();
  const QByteArray before = readBytes(file());
  store->prune(GetParam());
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(store->count(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistoryPruneKeepsEverything,
    ::testing::Values(std::nullopt, std::optional<std::int64_t>(0), std::optional<std::int64_t>(-5),
                      std::optional<std::int64_t>(1'000'000'000'000'000),
                      std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())));

// The 10 records with text sit before the 50 empty ones, which fill the 50-record tail, so the
// search finds nothing although the file holds text. After two appends, the newest record with
// text is returned and the later empty one is skipped.
TEST_F(HistoryStoreTest, LastWithFinalTextSearchesOnlyTheTail) {
  std::vector<TranscriptRecord> all;
  for (int i = 0; i < 10; ++i) all.push_back(record(i, kNow - hours(2), "有文字"));
  for (int i = 0; i < 50; ++i) {
    auto r = record(100 + i);
    r.final.clear();
    all.push_back(r);
  }
  seed(linesOf(all));
  auto store = open();
  EXPECT_FALSE(store->lastWithFinalText().has_value());
  const auto withText = record(7, kNow, "最新");
  store->append(withText);
  auto empty = record(8);
  empty.final.clear();
  store->append(empty);
  EXPECT_EQ(store->lastWithFinalText(), std::optional<TranscriptRecord>(withText));
}

// 80 records with a 50-record tail. recent(3) fits the tail; recent(60) and recent(200) need more,
// so they read the file, giving all[20] first and all 80 records. recent(0) is empty.
TEST_F(HistoryStoreTest, RecentIsOldestFirstFromTheTailOrTheFile) {
  std::vector<TranscriptRecord> all;
  for (int i = 0; i < 80; ++i) all.push_back(record(i));
  seed(linesOf(all));
  auto store = open();
  EXPECT_EQ(store->recent(3), (std::vector<TranscriptRecord>{all[77], all[78], all[79]}));
  EXPECT_EQ(store->recent(200), all);
  const auto sixty = store->recent(60);
  ASSERT_EQ(sixty.size(), 60u);
  EXPECT_EQ(sixty.front(), all[20]);
  EXPECT_TRUE(store->recent(0).empty());
}

// Two stores hold the same file; interleaved appends all land at its end in call order.
TEST_F(HistoryStoreTest, TwoWritersNeverOverwriteEachOther) {
  auto first = open();
  auto second = open();
  const auto a = record(1), b = record(2), c = record(3);
  first->append(a);
  second->append(b);
  first->append(c);
  EXPECT_EQ(open()->readAll(), (std::vector<TranscriptRecord>{a, b, c}));
}

// The history path is a symlink to /dev/full, so every write fails for lack of space; the failed
// record enters neither the count nor the tail.
TEST_F(HistoryStoreTest, AFailedWriteIsLoggedAndNotCounted) {
  if (!QFileInfo::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  QDir().mkpath(dir());
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), file()));
  LogCapture logs;
  auto store = open();
  store->append(record(1));
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史追加失败：")), 1);
  EXPECT_EQ(store->count(), 0);
  EXPECT_TRUE(store->tail().empty());
}

// A regular file where the root folder belongs stops the folder from being created. Two appends
// still log only one open failure, the tail keeps both records in memory, and the blocking file is
// untouched.
TEST_F(HistoryStoreTest, NoWritableFileIsLoggedOnceAndTheMenuStillSeesTheRecords) {
  writeBytes(root(), "a file where the data folder should be");
  LogCapture logs;
  auto store = open();
  EXPECT_EQ(store->count(), 0);
  store->append(record(1));
  store->append(record(2));
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("无法打开历史文件写入")), 1);
  EXPECT_EQ(store->tail().size(), 2u);
  EXPECT_EQ(readBytes(root()), QByteArray("a file where the data folder should be"));
}

// The limit lets the append write only part of its line. The store must cut the file back to its
// earlier bytes, or the next record would be joined to the fragment and become unreadable.
TEST_F(HistoryStoreTest, AShortWriteIsCutBackSoTheNextRecordStaysReadable) {
  const auto a = record(1);
  seed(linesOf({a}));
  auto store = open();
  const QByteArray before = readBytes(file());
  LogCapture logs;
  {
    // Room for a few bytes of the next line only: the write stops half-way.
    FileSizeLimit limit(rlim_t(before.size() + 10));
    store->append(record(2));
  }
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史追加失败：")), 1);
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(store->count(), 1);
  const auto c = record(3);
  store->append(c);
  EXPECT_EQ(open()->readAll(), (std::vector<TranscriptRecord>{a, c}));
}

// Half the file's size is too small for the rewrite's new copy, so updateFinal fails. The old
// file, count and tail stay, no temporary file remains, and the next append still reaches the
// original file.
TEST_F(HistoryStoreTest, AFailedRewriteKeepsTheFileTheCountTheTailAndTheHandle) {
  const auto a = record(1), b = record(2);
  seed(linesOf({a, b}));
  auto store = open();
  const QByteArray before = readBytes(file());
  LogCapture logs;
  {
    FileSizeLimit limit(rlim_t(before.size() / 2));
    EXPECT_FALSE(store->updateFinal(a.id, "改"));
  }
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史重写失败：")), 1);
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(store->count(), 2);
  EXPECT_EQ(store->tail().front(), a);
  EXPECT_EQ(namesIn(dir()), QStringList{QStringLiteral("history.jsonl")}) << "no temporary file is left";
  const auto c = record(3);
  store->append(c);
  EXPECT_EQ(open()->readAll(), (std::vector<TranscriptRecord>{a, b, c}));
}

// The history path becomes a folder, so neither updateFinal nor prune can read the records. Across
// both calls only one rewrite failure is logged, the in-memory count and tail stay at 2, and
// nothing replaces the folder.
TEST_F(HistoryStoreTest, AHistoryThatCannotBeReadIsNeverRewrittenEmpty) {
  const auto a = record(1), b = record(2);
  seed(linesOf({a, b}));
  auto store = open();
  // The file turns into something that cannot be read (here: a folder).
  QFile::remove(file());
  QDir().mkpath(file() + QStringLiteral("/blocker"));
  LogCapture logs;
  EXPECT_FALSE(store->updateFinal(a.id, "x"));
  store->prune(1);
  EXPECT_EQ(logs.count(kHistoryCat, QStringLiteral("历史重写失败：")), 1);
  EXPECT_EQ(store->count(), 2);
  EXPECT_EQ(store->tail().size(), 2u);
  EXPECT_TRUE(QFileInfo(file() + QStringLiteral("/blocker")).isDir());
}

}  // namespace
}  // namespace tovrin
