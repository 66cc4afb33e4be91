#pragma once
// Recordings of failed dictations, kept so the menu can retry them without speaking
// again. One WAV file per recording in "rescue.noindex": "<UUID>.wav" for a dictation,
// "<UUID>.command.wav" for a command take (the spoken instruction of a rewrite). A name
// without a mode is a dictation, as every older recording is; an older version of the
// app does not list command takes at all, so none of them can be pasted as text. The
// folder is the whole state (no index).
#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/Async.h"
#include "core/Uuid.h"

namespace tovrin {

// What a kept take was: a dictation is pasted as text, a command rewrites a selection.
enum class TakeMode { dictation, command };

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
    TakeMode mode = TakeMode::dictation;

    // An item for the file at `path`, or nullopt when its name is neither "<UUID>.wav"
    // nor "<UUID>.command.wav".
    static std::optional<Item> fromPath(const QString& path);
  };

  // A recording being written on the store's worker thread. Main thread only.
  class PendingWrite {
   public:
    // The recording as it will be listed once written (its name is chosen up front).
    const Item& item() const { return item_; }
    bool finished() const { return state_->finished; }
    bool written() const { return state_->written; }
    // Why the write failed ("磁盘已满", …); empty while it runs or when it succeeded.
    QString error() const { return state_->error; }
    // Waits for the write to end; true when the file is on disk. Any number of waiters.
    QCoro::Task<bool> wait();
    // The recording is no longer wanted: it is not written when the worker has not
    // started yet, and deleted once written otherwise.
    void discard();

   private:
    friend class RescueStore;
    struct State {
      bool finished = false;
      bool written = false;
      QString error;
      std::atomic<bool> discarded{false};
      std::vector<async::Trigger> waiters;
    };
    Item item_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    QPointer<RescueStore> store_;
  };

  // `root` is the data folder ("…/Tovrin"). Moves a legacy "rescue" folder to
  // "rescue.noindex" when only the old one exists, and creates the folder (0700).
  explicit RescueStore(QString root, QObject* parent = nullptr);
  // Waits for the writes still running: a take handed over is on disk when the app quits.
  ~RescueStore() override;

  const QString& directory() const { return directory_; }
  const QString& legacyDirectory() const { return legacyDirectory_; }

  // Writes the PCM (16 kHz mono s16le) now, on the calling thread. Empty PCM or a failed
  // write: nullopt.
  std::optional<Item> save(const QByteArray& pcm, const std::optional<QString>& appBundleID = std::nullopt,
                           TakeMode mode = TakeMode::dictation);
  // The same write on the store's worker thread, so a long take costs the main thread
  // nothing; writes run one at a time, in order. Empty PCM: nullptr.
  std::shared_ptr<PendingWrite> saveInBackground(QByteArray pcm, std::optional<QString> appBundleID,
                                                 TakeMode mode = TakeMode::dictation);
  // Background writes whose end the main thread has not seen yet.
  int writesPending() const { return writesPending_; }

  // Every usable recording, newest first. Files holding no audio (44 bytes or fewer)
  // are left out, so a broken recording never hides the older ones from a retry.
  std::vector<Item> items() const;
  // Deletes the item's file; errors are ignored.
  void remove(const Item& item);

  // The words for a failed write's errno: a full disk or quota by name, else the
  // system's own text.
  static QString describeWriteError(int errnum);

 signals:
  // After a save or a removal.
  void itemsChanged();

 private:
  Item plan(double seconds, const std::optional<QString>& appBundleID, TakeMode mode) const;
  // Writes the recording's WAV under a temporary name, syncs it and renames it into
  // place. Thread-safe. False with `error` set on failure (nothing is left behind).
  static bool writeRecording(const QString& directory, const QString& path, const QByteArray& pcm,
                             QString* error);
  void logSaved(const Item& item) const;
  void logFailure(const QString& error) const;

  QString directory_;
  QString legacyDirectory_;
  QThreadPool writer_;
  int writesPending_ = 0;
};

}  // namespace tovrin
