#include "stores/DictionaryStore.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tovrin {

namespace {

template <typename T>
json::Json arrayOf(const std::vector<T>& items) {
  json::Json a = json::Json::array();
  for (const auto& i : items) a.push_back(i.toJson());
  return a;
}

template <typename T>
std::vector<T> readArray(const json::Json& obj, const char* key) {
  std::vector<T> out;
  for (const auto& e : json::requireArray(json::requireKey(obj, key), key)) out.push_back(T::fromJson(e));
  return out;
}

QString nfc(const std::string& s) {
  return QString::fromStdString(s).normalized(QString::NormalizationForm_C);
}

// Canonically equivalent spellings (NFC and NFD) are the same word; case matters.
bool samePair(const LearnCandidate& c, const QString& from, const QString& to) {
  return nfc(c.from) == from && nfc(c.to) == to;
}

}  // namespace

json::Json DictionaryPayload::toJson() const {
  json::Json j = json::Json::object();
  j["entries"] = arrayOf(entries);
  j["replacements"] = arrayOf(replacements);
  j["snippets"] = arrayOf(snippets);
  j["learnCandidates"] = arrayOf(learnCandidates);
  return j;
}

json::Decoded<DictionaryPayload> DictionaryPayload::decode(const json::Json& j) {
  return json::decodeGuarded([&] {
    json::requireObject(j, "dictionary");
    DictionaryPayload p;
    p.entries = readArray<DictionaryEntry>(j, "entries");
    p.replacements = readArray<ReplacementRule>(j, "replacements");
    p.snippets = readArray<Snippet>(j, "snippets");
    p.learnCandidates = readArray<LearnCandidate>(j, "learnCandidates");
    return p;
  });
}

// One thread that writes the newest payload handed to it. A payload handed over while
// an older one is being written waits in the single slot, replacing any that waited
// before it: the file only ever moves forward, and never by two writers at once.
class DictionaryStore::Writer {
 public:
  explicit Writer(JSONFileStore files) : files_(std::move(files)), thread_([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();  // the loop ends only once nothing waits to be written
  }

  void submit(Payload payload) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = std::move(payload);
      ++submitted_;
    }
    wake_.notify_all();
  }

  void waitUntilWritten() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = submitted_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return waiting_.has_value() || stopping_; });
      if (!waiting_) return;  // stopping, and everything is written
      Payload next = std::move(*waiting_);
      waiting_.reset();
      const std::uint64_t upTo = submitted_;
      lock.unlock();
      // A failure is logged by the save; the change stays in memory and the next
      // change writes it again.
      files_.save(kFileName, next.toJson());
      lock.lock();
      written_ = upTo;
      done_.notify_all();
    }
  }

  JSONFileStore files_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<Payload> waiting_;
  std::uint64_t submitted_ = 0, written_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

DictionaryStore::DictionaryStore(QString root, QObject* parent) : QObject(parent), files_(std::move(root)) {
  JsonLoadReport report;
  auto loaded = files_.load<DictionaryPayload>(kFileName, &DictionaryPayload::decode, &report);
  keptAside_ = report.keptAsidePath;
  if (loaded) payload_ = std::move(*loaded);
  writer_ = std::make_unique<Writer>(files_);
}

DictionaryStore::~DictionaryStore() = default;  // the writer finishes the last write first

void DictionaryStore::waitForWrites() { writer_->waitUntilWritten(); }

void DictionaryStore::commit() {
  writer_->submit(payload_);
  emit payloadChanged();
}

void DictionaryStore::addEntry(const DictionaryEntry& entry) {
  payload_.entries.push_back(entry);
  commit();
}

void DictionaryStore::restoreEntry(const DictionaryEntry& entry, std::size_t position) {
  auto& entries = payload_.entries;
  if (std::any_of(entries.begin(), entries.end(), [&](const DictionaryEntry& e) { return e.id == entry.id; })) return;
  entries.insert(entries.begin() + std::ptrdiff_t(std::min(position, entries.size())), entry);
  commit();
}

void DictionaryStore::updateEntry(const DictionaryEntry& entry) {
  auto it = std::find_if(payload_.entries.begin(), payload_.entries.end(),
                         [&](const DictionaryEntry& e) { return e.id == entry.id; });
  if (it == payload_.entries.end()) return;
  *it = entry;
  commit();
}

void DictionaryStore::removeEntry(const Uuid& id) {
  std::erase_if(payload_.entries, [&](const DictionaryEntry& e) { return e.id == id; });
  commit();
}

void DictionaryStore::upsertSnippet(const Snippet& snippet) {
  // An edited snippet keeps its place: ticking a row's switch must not move the row
  // away from under the user's pointer. Further copies of the id (a hand-edited file)
  // are dropped, so one id stays one snippet.
  auto sameId = [&](const Snippet& s) { return s.id == snippet.id; };
  auto first = std::find_if(payload_.snippets.begin(), payload_.snippets.end(), sameId);
  if (first == payload_.snippets.end()) {
    payload_.snippets.push_back(snippet);
  } else {
    *first = snippet;
    payload_.snippets.erase(std::remove_if(std::next(first), payload_.snippets.end(), sameId),
                            payload_.snippets.end());
  }
  commit();
}

void DictionaryStore::removeSnippet(const std::string& id) {
  std::erase_if(payload_.snippets, [&](const Snippet& s) { return s.id == id; });
  commit();
}

void DictionaryStore::restoreSnippet(const Snippet& snippet, std::size_t position) {
  auto& snippets = payload_.snippets;
  if (std::any_of(snippets.begin(), snippets.end(), [&](const Snippet& s) { return s.id == snippet.id; })) return;
  snippets.insert(snippets.begin() + std::ptrdiff_t(std::min(position, snippets.size())), snippet);
  commit();
}

std::optional<LearnCandidate> DictionaryStore::recordCorrection(const std::string& from,
                                                                const std::string& to) {
  if (from.empty() || to.empty()) return std::nullopt;
  const QString f = nfc(from);
  const QString t = nfc(to);
  if (f == t) return std::nullopt;  // equal under canonical equivalence
  for (auto& c : payload_.learnCandidates) {
    if (!samePair(c, f, t)) continue;
    if (c.count < std::numeric_limits<std::int64_t>::max()) ++c.count;  // a hand-edited count may be huge
    const LearnCandidate found = c;
    commit();
    if (found.count > 1) return found;
    return std::nullopt;
  }
  payload_.learnCandidates.push_back(LearnCandidate{from, to, 1});
  commit();
  return std::nullopt;
}

void DictionaryStore::removeCandidate(const LearnCandidate& candidate) {
  // Compared as a pair: the joined id "from→to" is the same for ("a→b", "c") and ("a", "b→c").
  const QString f = nfc(candidate.from);
  const QString t = nfc(candidate.to);
  std::erase_if(payload_.learnCandidates, [&](const LearnCandidate& c) { return samePair(c, f, t); });
}

void DictionaryStore::accept(const LearnCandidate& candidate) {
  DictionaryEntry entry;
  entry.id = Uuid::random();
  entry.canonical = candidate.to;
  entry.aliases = {candidate.from};
  entry.pinned = true;
  entry.autoLearned = true;
  entry.hitCount = 0;
  addEntry(entry);
  removeCandidate(candidate);
  commit();
}

void DictionaryStore::dismiss(const LearnCandidate& candidate) {
  removeCandidate(candidate);
  commit();
}

}  // namespace tovrin
