#pragma once
// The user's vocabulary in "dictionary.json": hot words, replacement rules (carried,
// never applied here), snippets, and the word substitutions learnt from corrections.
// Every mutation is written through at once.
//
// The payload changes in memory at once, on the main thread; the file follows on the
// store's own writer thread, so a change of a dictionary of thousands of words and
// megabytes of snippets never waits for the disk. Writes happen one at a time and in
// order (when changes come faster than the disk, only the newest payload is written
// next), each as a whole-file atomic replace. Destroying the store waits for the last
// write, so quitting never loses a change.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DictionaryRecords.h"
#include "core/Uuid.h"
#include "stores/JSONFileStore.h"

namespace tovrin {

struct DictionaryPayload {
  std::vector<DictionaryEntry> entries;
  std::vector<ReplacementRule> replacements;
  std::vector<Snippet> snippets;
  std::vector<LearnCandidate> learnCandidates;

  bool operator==(const DictionaryPayload&) const = default;

  json::Json toJson() const;
  // All four arrays are required; one bad element fails the whole payload.
  static json::Decoded<DictionaryPayload> decode(const json::Json& j);
};

class DictionaryStore : public QObject {
  Q_OBJECT
 public:
  using Payload = DictionaryPayload;
  static inline const QString kFileName = QStringLiteral("dictionary.json");

  // `root` is the data folder. Nothing is written at start-up; a missing file gives an
  // empty dictionary, an undecodable one is logged and moved aside first.
  explicit DictionaryStore(QString root, QObject* parent = nullptr);

  const Payload& payload() const { return payload_; }

  void addEntry(const DictionaryEntry& entry);
  // Puts a removed entry back where it stood (at `position`, or at the end when the list
  // has grown shorter meanwhile). Nothing changes when an entry with its id is stored.
  void restoreEntry(const DictionaryEntry& entry, std::size_t position);
  void updateEntry(const DictionaryEntry& entry);  // an unknown id changes and saves nothing
  void removeEntry(const Uuid& id);
  // Replaces the snippet with the same id where it stands, or appends it when there is none.
  void upsertSnippet(const Snippet& snippet);
  void removeSnippet(const std::string& id);
  // The same for a removed snippet.
  void restoreSnippet(const Snippet& snippet, std::size_t position);

  // Counts a corrected word pair (compared under canonical equivalence, case-sensitive).
  // Returns the candidate once it has been seen more than once; none for empty or equal words.
  std::optional<LearnCandidate> recordCorrection(const std::string& from, const std::string& to);
  // Adds a pinned, auto-learned hot word (canonical `to`, alias `from`) and drops the candidate.
  void accept(const LearnCandidate& candidate);
  void dismiss(const LearnCandidate& candidate);

  const QString& unreadableFileKeptAside() const { return keptAside_; }

  // Blocks until every change made so far is in the file (or its failure is logged).
  void waitForWrites();

  ~DictionaryStore() override;

 signals:
  void payloadChanged();

 private:
  void commit();
  void removeCandidate(const LearnCandidate& candidate);

  class Writer;
  JSONFileStore files_;
  Payload payload_;
  QString keptAside_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace tovrin
