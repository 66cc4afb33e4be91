#pragma once
// The running usage totals in "usage.json" (one compact line, written whole).
#include <QObject>
#include <QString>

#include "core/TranscriptRecord.h"

namespace tovrin {

class UsageStore : public QObject {
  Q_OBJECT
 public:
  // `root` is the data folder. A missing or unreadable file gives zeros; an
  // undecodable one is logged and moved aside first, so its totals are not overwritten.
  explicit UsageStore(QString root, QObject* parent = nullptr);

  const QString& fileURL() const { return fileURL_; }
  const UsageTally& tally() const { return tally_; }
  // Changed in place by the caller, then saved.
  UsageTally& tally() { return tally_; }
  // Writes the totals atomically; a failure logs "用量保存失败：…" and keeps them in memory.
  bool save();

 signals:
  // After every save (the totals may have changed since the last one).
  void tallyChanged();

 private:
  QString fileURL_;
  UsageTally tally_;
};

}  // namespace tovrin
