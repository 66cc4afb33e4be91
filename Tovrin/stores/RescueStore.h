#pragma once
// Recordings of failed dictations, kept so the menu can retry them without speaking
// again. One WAV file per recording in "rescue.noindex", named "<UUID>.wav"; the folder
// is the whole state (no index).
#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "core/Uuid.h"

namespace tovrin {

class RescueStore : public QObject {
  Q_OBJECT
 public:
  // WAV form of every recording: 16 kHz, mono, signed 16-bit little-endian.
  static constexpr int kHeaderBytes = 44;
  static constexpr int kBytesPerSecond = 32000;

  struct Item {
    Uuid id;
    QString path;
    QDateTime date;                      // content modification time (the time of saving for a new item)
    double audioSeconds = 0;             // (size - 44) / 32000, never negative
    std::optional<QString> appBundleID;  // only on the item that save() returns

    // An item for the file at `path`, or nullopt when its name is not "<UUID>.wav".
    static std::optional<Item> fromPath(const QString& path);
  };

  // `root` is the data folder ("…/Tovrin"). Moves a legacy "rescue" folder to
  // "rescue.noindex" when only the old one exists, and creates the folder (0700).
  explicit RescueStore(QString root, QObject* parent = nullptr);

  const QString& directory() const { return directory_; }
  const QString& legacyDirectory() const { return legacyDirectory_; }

  // Writes the PCM (16 kHz mono s16le) as "<UUID>.wav". Empty PCM or a failed write: nullopt.
  std::optional<Item> save(const QByteArray& pcm, const std::optional<QString>& appBundleID = std::nullopt);
  // Every usable recording, newest first. Files holding no audio (44 bytes or fewer)
  // are left out, so a broken recording never hides the older ones from a retry.
  std::vector<Item> items() const;
  // Deletes the item's file; errors are ignored.
  void remove(const Item& item);

 signals:
  // After a save or a removal.
  void itemsChanged();

 private:
  QString directory_;
  QString legacyDirectory_;
};

}  // namespace tovrin
