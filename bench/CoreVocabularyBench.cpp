// Hot paths of the core vocabulary: the reducer runs on every key event on the main
// thread; the text helpers run over whole transcripts during cleanup; history lines
// are decoded in bulk when the history window opens.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/DictationReducer.h"
#include "core/Text.h"
#include "core/TranscriptRecord.h"

namespace {

std::string longTranscript() {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += "我们明天下午三点在 Kubernetes 集群上部署 v2.1 版本，👨‍👩‍👧 "
         "记得通知大家。";
  return s;
}

void BM_ReducerKeyUp(benchmark::State& state) {
  using namespace std::chrono;
  const auto t0 = tovrin::WallClock::now();
  const auto rec = tovrin::DictationState::recording(tovrin::SessionMode::dictation, t0);
  const auto ev = tovrin::DictationEvent::keyUp();
  for (auto _ : state) benchmark::DoNotOptimize(tovrin::DictationReducer::reduce(rec, ev, t0 + 1s));
}
BENCHMARK(BM_ReducerKeyUp);

void BM_GraphemeCountLongTranscript(benchmark::State& state) {
  const std::string s = longTranscript();
  for (auto _ : state) benchmark::DoNotOptimize(tovrin::text::graphemeCount(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_GraphemeCountLongTranscript);

void BM_ContainsCaseInsensitive(benchmark::State& state) {
  const std::string s = longTranscript();
  for (auto _ : state)
    benchmark::DoNotOptimize(tovrin::text::containsCaseInsensitive(s, "KUBERNETES 集群上部署 V3"));
}
BENCHMARK(BM_ContainsCaseInsensitive);

void BM_DecodeHistoryLine(benchmark::State& state) {
  tovrin::TranscriptRecord r;
  r.id = tovrin::Uuid::random();
  r.date = std::chrono::system_clock::now();
  r.raw = "嗯 我们明天开会";
  r.final = "我们明天开会。";
  r.provenance = tovrin::CleanupProvenance::rawFallback(tovrin::FallbackReason::httpError("429"));
  r.appBundleID = "Code";
  r.audioSeconds = 2.5;
  r.asrProviderID = "qwen3-asr-flash";
  r.timings = {2000, 480, 650, 310};
  const std::string line = r.toJsonLine();
  for (auto _ : state) benchmark::DoNotOptimize(tovrin::TranscriptRecord::decodeLine(line));
}
BENCHMARK(BM_DecodeHistoryLine);

}  // namespace
