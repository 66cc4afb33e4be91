// Speed of the text steps that run on every dictation, on dictation-sized input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/CleanEnough.h"
#include "core/CleanupEngine.h"
#include "core/GlossaryBuilder.h"
#include "core/OutputGuards.h"
#include "core/PhoneticDistance.h"
#include "core/SnippetMasker.h"
#include "core/Text.h"
#include "core/WordDiff.h"

namespace {

using namespace tovrin;

// A small deterministic generator, so every run measures the same text.
struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

// Mixed Chinese/English speech of exactly `chars` user-perceived characters, with
// full-width punctuation; `fillers` adds the words the heuristic looks for.
std::string transcript(std::size_t chars, bool fillers = false) {
  static const std::vector<std::string> pieces = {
      "我们", "今天", "讨论", "一下", "这个", "方案", "的", "细节", "服务器", "部署", "在", "周五", "之前", "完成",
      " component ", " state ", " deploy ", " review ", " Kubernetes ", " pull request ", "，", "。", "？"};
  static const std::vector<std::string> fill = {"嗯", " um ", "然后", "那个"};
  Lcg rng;
  std::string out;
  while (text::graphemeCount(out) < chars) {
    out += pieces[rng.next() % pieces.size()];
    if (fillers && rng.next() % 9 == 0) out += fill[rng.next() % fill.size()];
  }
  return text::graphemePrefix(out, chars);
}

void BM_CleanEnough(benchmark::State& state) {
  const std::string raw = transcript(2000, state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(CleanEnough::isCleanEnough(raw));
}
BENCHMARK(BM_CleanEnough)->Arg(0)->Arg(1)->ArgName("fillers")->Unit(benchmark::kMicrosecond);

void BM_OutputGuards(benchmark::State& state) {
  const std::string raw = transcript(2000, true);
  const std::string reply = "```text\nHere is the cleaned text: " + transcript(2000) + "\n```";
  for (auto _ : state) benchmark::DoNotOptimize(OutputGuards::evaluate(raw, reply, state.range(0) != 0));
}
BENCHMARK(BM_OutputGuards)->Arg(0)->Arg(1)->ArgName("terminal")->Unit(benchmark::kMicrosecond);

// The engine's two steps around a call: heuristic, prompt building, guards.
void BM_CleanupEngineSteps(benchmark::State& state) {
  const std::string raw = transcript(2000, true);
  const LLMResult result = LLMReply{transcript(2000), "stop"};
  LLMProviderConfig config;
  const auto now = CleanupEngine::Clock::now();
  CleanupEngine engine;
  for (auto _ : state) {
    auto plan = engine.beginCleanup(raw, {"Kubernetes", "通义千问"}, std::string("chat"), std::nullopt, config, now);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(engine.finishCleanup(raw, false, result, now));
  }
}
BENCHMARK(BM_CleanupEngineSteps)->Unit(benchmark::kMicrosecond);

std::vector<DictionaryEntry> dictionary(int count) {
  Lcg rng;
  std::vector<DictionaryEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  static const char* han[] = {"通", "义", "千", "问", "云", "端", "模", "型", "数", "据", "平", "台", "智", "能"};
  for (int i = 0; i < count; ++i) {
    DictionaryEntry e;
    if (i % 2 == 0) {
      e.canonical = "Term" + std::to_string(rng.next() % 100000) + "X";
      e.aliases = {"term " + std::to_string(i)};
    } else {
      for (int k = 0; k < 3 + static_cast<int>(rng.next() % 3); ++k) e.canonical += han[rng.next() % 14];
      e.aliases = {e.canonical + "们"};
    }
    e.pinned = i < 5;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_GlossarySelection(benchmark::State& state) {
  const auto entries = dictionary(static_cast<int>(state.range(0)));
  const std::string raw = transcript(2000, true);
  for (auto _ : state) benchmark::DoNotOptimize(GlossaryBuilder::glossary(raw, entries, 50));
}
BENCHMARK(BM_GlossarySelection)->Arg(10000)->ArgName("entries")->Unit(benchmark::kMicrosecond);

void BM_AsrContext(benchmark::State& state) {
  const auto entries = dictionary(10000);
  for (auto _ : state) benchmark::DoNotOptimize(GlossaryBuilder::asrContext(entries));
}
BENCHMARK(BM_AsrContext)->Unit(benchmark::kMicrosecond);

void BM_SnippetMask(benchmark::State& state) {
  std::vector<Snippet> snippets;
  for (int i = 0; i < 200; ++i) {
    const std::string trigger = i % 2 ? "my signature " + std::to_string(i) : "我的地址" + std::to_string(i);
    snippets.push_back({"snip_" + std::to_string(10000000 + i), trigger, "body " + std::to_string(i), i % 7 == 0, true});
  }
  // Three of the triggers are spoken.
  std::string raw = transcript(2000, true);
  raw += " my signature 7 and 我的地址12 and 我的地址100";
  for (auto _ : state) benchmark::DoNotOptimize(SnippetMasker::mask(raw, snippets));
}
BENCHMARK(BM_SnippetMask)->Unit(benchmark::kMicrosecond);

void BM_SnippetUnmask(benchmark::State& state) {
  std::map<std::string, std::string> expansions;
  std::string text = transcript(2000);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "snip_" + std::to_string(10000000 + i);
    expansions[id] = "body " + std::to_string(i);
    text += SnippetMasker::token(id);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(SnippetMasker::tokensIntact(text, expansions));
    benchmark::DoNotOptimize(SnippetMasker::unmask(text, expansions));
  }
}
BENCHMARK(BM_SnippetUnmask)->Unit(benchmark::kMicrosecond);

void BM_WordDiffAndPhonetic(benchmark::State& state) {
  const std::string before = transcript(2000);
  std::string after = before;
  for (std::size_t at = 0; (at = after.find(" review ", at)) != std::string::npos; at += 8) after.replace(at, 8, " reviews ");
  for (auto _ : state) {
    const auto pair = WordDiff::singleSubstitution(before, after);
    benchmark::DoNotOptimize(pair);
    if (pair) benchmark::DoNotOptimize(PhoneticDistance::close(pair->first, pair->second));
    benchmark::DoNotOptimize(PhoneticDistance::close("Kubernetes", "cooper netties"));
    benchmark::DoNotOptimize(PhoneticDistance::close("通义千问", "同意前文"));
  }
}
BENCHMARK(BM_WordDiffAndPhonetic)->Unit(benchmark::kMicrosecond);

// A long token without spaces (a URL, a pasted identifier) edited in the history.
void BM_PhoneticLongWord(benchmark::State& state) {
  const std::string a(static_cast<std::size_t>(state.range(0)), 'q');
  std::string b = a;
  b.front() = 'z';
  b.back() = 'z';
  for (auto _ : state) benchmark::DoNotOptimize(PhoneticDistance::close(a, b));
}
BENCHMARK(BM_PhoneticLongWord)->Arg(2000)->ArgName("characters")->Unit(benchmark::kMicrosecond);

}  // namespace
