#pragma once
// Every finished dictation, one record per line of "history.noindex/history.jsonl",
// oldest first. Appends add one complete line at the end of the file; the newest 50
// records are kept in memory for the menu. The file is rewritten whole only for
// corrections, retention pruning and compaction (above 2200 records it is cut to the
// newest 2000).
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/TranscriptRecord.h"
#include "core/Uuid.h"

class QFile;

namespace tovrin {

class HistoryStore : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kTailLength = 50;
  static constexpr std::int64_t kCompactionThreshold = 2200;
  static constexpr std::size_t kCompactionKeep = 2000;

  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `root` is the data folder. Creates the folder and an empty file when missing, reads
  // the count and the tail, and opens the file for appending.
  explicit HistoryStore(QString root, QObject* parent = nullptr, Now now = {});
  ~HistoryStore() override;

  bool historyEnabled() const { return historyEnabled_; }
  void setHistoryEnabled(bool enabled) { historyEnabled_ = enabled; }
  const QString& fileURL() const { return fileURL_; }
  // The number of records in the file that decode: what readAll() gives. Compaction
  // runs when it passes kCompactionThreshold.
  std::int64_t count() const { return count_; }
  // The newest records, at most 50, oldest first.
  const std::deque<TranscriptRecord>& tail() const { return tail_; }

  // Appends one record as one line (nothing when history is off).
  void append(const TranscriptRecord& record);
  // At most `limit` of the newest records, oldest first.
  std::vector<TranscriptRecord> recent(std::size_t limit) const;
  // The newest record of the tail whose final text is not empty.
  std::optional<TranscriptRecord> lastWithFinalText() const;
  // Replaces the final text of the record with `id`. False when there is no such
  // record, or when the file could not be rewritten.
  bool updateFinal(const Uuid& id, const std::string& final);
  // Keeps the records dated at or after now − days × 86400 s. No retention, or one
  // below 1 day, keeps everything and leaves the file alone.
  void prune(std::optional<std::int64_t> keepingDays);

  // Every readable record of the file, in file order (unreadable lines are skipped).
  std::vector<TranscriptRecord> readAll() const;

 signals:
  // After an append, a rewrite, or anything else that changed `count` or `tail`.
  void historyChanged();

 private:
  struct FileContents {
    bool readable = false;  // false: the file could not be read (to its end)
    std::vector<TranscriptRecord> records;
    std::vector<std::string> unreadable;  // lines that did not decode, in file order
  };
  FileContents readFile() const;
  bool rewrite(std::vector<TranscriptRecord> records, const std::vector<std::string>& unreadable);
  bool openAppendHandle();
  void closeAppendHandle();

  bool historyEnabled_ = true;
  QString fileURL_;
  std::unique_ptr<QFile> appendHandle_;
  bool endsWithoutNewline_ = false;
  bool openFailureLogged_ = false;
  std::int64_t count_ = 0;
  std::deque<TranscriptRecord> tail_;
  Now now_;
};

}  // namespace tovrin
