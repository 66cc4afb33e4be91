#pragma once
// The running usage totals in "usage.json" (one compact line, written whole).
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <optional>

#include "core/TranscriptRecord.h"

namespace tovrin {

class UsageStore : public QObject {
  Q_OBJECT
 public:
  // `root` is the data folder. A missing or unreadable file gives zeros; an
  // undecodable one is logged and moved aside first, so its totals are not overwritten.
  explicit UsageStore(QString root, QObject* parent = nullptr);
  // Waits for the writes still queued.
  ~UsageStore() override;

  const QString& fileURL() const { return fileURL_; }
  const UsageTally& tally() const { return tally_; }
  // Changed in place by the caller, then saved.
  UsageTally& tally() { return tally_; }
  // Writes the totals atomically; a failure logs "用量保存失败：…" and keeps them in memory.
  bool save();
  // The same write on the store's own thread, so a dictation never waits for the disk;
  // writes run one at a time, in order, each with the totals of its call.
  void saveInBackground();
  // Waits until every queued write has ended.
  void flush();

 signals:
  // After every save (the totals may have changed since the last one).
  void tallyChanged();

 private:
  // The file's contents for the current totals; nothing when they cannot be encoded.
  std::optional<QByteArray> encoded() const;

  QString fileURL_;
  UsageTally tally_;
  QThreadPool writer_;
};

}  // namespace tovrin
