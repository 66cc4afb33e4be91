#pragma once
// The data folder and its whole-file JSON helpers.
//
// Layout below the data folder ("Tovrin"): "settings.json", "providers.json",
// "dictionary.json", "usage.json", "history.noindex/history.jsonl",
// "rescue.noindex/<UUID>.wav" (and the older "rescue" folder, moved once).
//
// The folders are private (0700) and every file written here is 0600: they hold
// dictated text and voice recordings. Whole-file writes go to a temporary file in the
// same folder that then replaces the target, so a reader never sees half a file; what a
// write cut short leaves there is deleted by its store at the next start.
//
// A file that exists but cannot be decoded is never overwritten: `load` moves it aside
// as "<name>.unreadable-<UTC time>" (logged) before the caller falls back to defaults.
#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "core/JsonCodec.h"

namespace tovrin {

// What a load found, for callers that want to tell the user about a file kept aside.
struct JsonLoadReport {
  // Unreadable: the file is there but cannot be read (another owner, an I/O error, not
  // a regular file). It is not missing, so nothing may be written in its place.
  enum class Outcome { Loaded, Missing, Unreadable, Undecodable };
  Outcome outcome = Outcome::Missing;
  QString decodeError;    // set for Undecodable
  QString keptAsidePath;  // where the undecodable file now is; empty when it could not be moved
};

class JSONFileStore {
 public:
  // QStandardPaths::GenericDataLocation + "/Tovrin".
  static QString defaultRoot();

  // `root` is the data folder itself ("…/Tovrin").
  explicit JSONFileStore(QString root);

  const QString& root() const { return root_; }
  // The data folder; created (0700, with parents) on every call. A failure is ignored:
  // the read or write that follows fails on its own.
  QString directory() const;
  QString historyDirectory() const { return root_ + QStringLiteral("/history.noindex"); }
  QString rescueDirectory() const { return root_ + QStringLiteral("/rescue.noindex"); }
  QString legacyRescueDirectory() const { return root_ + QStringLiteral("/rescue"); }
  QString filePath(const QString& name) const { return directory() + QLatin1Char('/') + name; }

  // Reads `name` and decodes it with `decode`. Missing or unreadable file: nullopt,
  // silently. Undecodable: logs "解码 … 失败：…", moves the file aside and gives nullopt.
  // Never throws.
  template <typename T>
  std::optional<T> load(const QString& name, const std::function<json::Decoded<T>(const json::Json&)>& decode,
                        JsonLoadReport* report = nullptr) const {
    std::optional<T> out;
    loadWith(
        name,
        [&](const json::Json& j) -> std::optional<std::string> {
          auto d = decode(j);
          if (!d) return std::string(d.error().what());
          out.emplace(std::move(d).value());
          return std::nullopt;
        },
        report);
    return out;
  }

  // Pretty-printed (2 spaces, slashes unescaped) atomic write of `value` to `name`.
  // Logs "写入 … 失败：…" on failure and returns false; the old file is then intact.
  bool save(const QString& name, const json::Json& value) const;

  // The non-template core of `load`: `decode` returns an error text or nullopt on success.
  void loadWith(const QString& name,
                const std::function<std::optional<std::string>(const json::Json&)>& decode,
                JsonLoadReport* report) const;

 private:
  QString root_;
};

// ---- File helpers shared by the stores (they log nothing themselves, except where said).

// Creates `path` with parents and makes it 0700. Returns false when it is not a folder afterwards.
bool ensurePrivateDirectory(const QString& path, QString* error = nullptr);

// Writes `bytes` to `path` atomically with mode 0600 (temporary file in the same folder,
// then rename). On failure the previous file is untouched and `error` says why.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Deletes what interrupted writes of `writeFileAtomically` left in `folder`: QSaveFile
// links its unnamed file under a temporary name before renaming it over the target, and a
// process killed in between leaves that name, the target's name followed by a dot and
// six ASCII letters. `targetPattern` is a regular expression for the target names
// (`QRegularExpression::escape` for one name). Only regular files with such a name that
// were last modified before this process started are deleted (a newer one may be another
// writer's file in flight); nothing else in the folder is touched. Logs the number
// removed (when any) and each failure in `category`, and returns that number.
int removeStaleTemporaries(const QString& folder, const QString& targetPattern,
                           const QLoggingCategory& category);

// Renames an unreadable file to "<path>.unreadable-<yyyyMMddTHHmmssZ>" (with "-N" added
// when that name is taken). Returns the new path, or an empty string with `error` set.
QString moveAsideUnreadable(const QString& path, QString* error = nullptr);

}  // namespace tovrin
