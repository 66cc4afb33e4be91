// Persistence costs: start-up load of a large history, appends, compaction, and a
// settings save. Files live in a temporary folder.
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/SettingsSnapshot.h"
#include "core/TranscriptRecord.h"
#include "stores/HistoryStore.h"
#include "stores/JSONFileStore.h"
#include "stores/SettingsStore.h"

namespace {

using namespace tovrin;
using namespace std::chrono;

// A typical record: a sentence or two of raw and final text, timings and provenance
// (about 400 bytes as a line).
TranscriptRecord typicalRecord(int n) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = system_clock::time_point(seconds(1'750'000'000 + n));
  r.raw = "嗯那个我们明天下午三点开会讨论一下新版本的发布计划，然后呃顺便看看测试报告 " + std::to_string(n);
  r.final = "我们明天下午三点开会，讨论新版本的发布计划，顺便看看测试报告。";
  r.provenance = CleanupProvenance::rawFallback(FallbackReason::httpError("429"));
  r.appBundleID = "Slack";
  r.audioSeconds = 6.4;
  r.asrProviderID = "qwen3-asr-flash";
  r.timings = StageTimings{6400, 380, 920, 35};
  return r;
}

QByteArray historyOf(int records) {
  QByteArray out;
  for (int i = 0; i < records; ++i) out += QByteArray::fromStdString(typicalRecord(i).toJsonLine()) + '\n';
  return out;
}

struct QuietLogs {
  QuietLogs() { QLoggingCategory::setFilterRules(QStringLiteral("com.tovrin.app.*=false")); }
};

// Start-up with 100,000 records; the argument is how many of the lines, spread through
// the file, look like records but do not decode (each one costs a full decoding).
void BM_HistoryLoad100k(benchmark::State& state) {
  QuietLogs quiet;
  QTemporaryDir tmp;
  const QString root = tmp.path() + QStringLiteral("/Tovrin");
  QDir().mkpath(root + QStringLiteral("/history.noindex"));
  QByteArray bytes = historyOf(100'000);
  const auto damaged = int(state.range(0));
  if (damaged > 0) {
    const QByteArray from = "\"asrMS\":380", to = "\"asrMS\":380.5";
    qsizetype at = 0;
    for (int i = 0; i < damaged; ++i) {
      at = bytes.indexOf(from, at + qsizetype(bytes.size() / (damaged + 1)));
      if (at < 0) break;
      bytes.replace(at, from.size(), to);
    }
  }
  QFile f(root + QStringLiteral("/history.noindex/history.jsonl"));
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
  f.close();
  for (auto _ : state) {
    HistoryStore store(root);
    benchmark::DoNotOptimize(store.count());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  state.counters["lineBytes"] = double(bytes.size()) / 100'000;
}
BENCHMARK(BM_HistoryLoad100k)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistoryAppend(benchmark::State& state) {
  QuietLogs quiet;
  QTemporaryDir tmp;
  HistoryStore store(tmp.path() + QStringLiteral("/Tovrin"));
  const auto r = typicalRecord(1);
  int n = 0;
  for (auto _ : state) {
    store.append(r);
    // Stay below the compaction threshold: measure the append alone.
    if (++n == 2000) {
      state.PauseTiming();
      store.prune(std::int64_t{1'000'000});
      n = int(store.count());
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_HistoryAppend)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_HistoryCompaction(benchmark::State& state) {
  QuietLogs quiet;
  QTemporaryDir tmp;
  const QString root = tmp.path() + QStringLiteral("/Tovrin");
  const QString file = root + QStringLiteral("/history.noindex/history.jsonl");
  QDir().mkpath(root + QStringLiteral("/history.noindex"));
  const QByteArray bytes = historyOf(2200);
  const auto r = typicalRecord(9);
  for (auto _ : state) {
    state.PauseTiming();
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    f.close();
    HistoryStore store(root);
    state.ResumeTiming();
    store.append(r);  // the 2201st record: read all, rewrite the newest 2000
    benchmark::DoNotOptimize(store.count());
  }
}
BENCHMARK(BM_HistoryCompaction)->Unit(benchmark::kMillisecond);

void BM_SettingsSave(benchmark::State& state) {
  QuietLogs quiet;
  QTemporaryDir tmp;
  SettingsStore store(tmp.path() + QStringLiteral("/Tovrin"));
  auto s = store.settings();
  s.privacyExcludedBundleIDs = {"KeePassXC", "org.keepassxc.KeePassXC", "1Password"};
  store.setSettings(s);
  for (auto _ : state) benchmark::DoNotOptimize(store.save());
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

}  // namespace
