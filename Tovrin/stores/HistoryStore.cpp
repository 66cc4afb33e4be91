#include "stores/HistoryStore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/JsonCodec.h"
#include "core/SettingsSnapshot.h"
#include "stores/JSONFileStore.h"
#include "stores/StoreLogging.h"

namespace tovrin {

namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr qint64 kReadChunk = 1 << 16;

// Calls `line` for every non-empty line of the file (without its line feed), reading it
// in chunks so that memory does not grow with the file. Returns false when the file
// cannot be read; `endsWithoutNewline` tells whether the last byte is not a line feed.
template <typename F>
bool forEachLine(const QString& path, F&& line, bool* endsWithoutNewline = nullptr) {
  // Only a regular file: a device here (a hand-made link) could be read without end.
  if (!QFileInfo(path).isFile()) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  std::string pending;
  char last = '\n';
  QByteArray chunk;
  for (;;) {
    chunk = file.read(kReadChunk);
    if (chunk.isEmpty()) break;
    last = chunk.back();
    const char* p = chunk.constData();
    const char* end = p + chunk.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
      if (!nl) {
        pending.append(p, std::size_t(end - p));
        break;
      }
      if (pending.empty()) {
        if (nl > p) line(std::string_view(p, std::size_t(nl - p)));
      } else {
        pending.append(p, std::size_t(nl - p));
        line(std::string_view(pending));
        pending.clear();
      }
      p = nl + 1;
    }
  }
  if (file.error() != QFileDevice::NoError) return false;
  if (!pending.empty()) line(std::string_view(pending));
  if (endsWithoutNewline) *endsWithoutNewline = last != '\n';
  return true;
}

// A quick check of one line at start-up, without building a document: a JSON object
// whose record keys are present with the right JSON types, the id a UUID and the date
// in the stored form. Only the newest lines are decoded in full (for the tail), so that
// loading a large history costs one streaming parse per line.
class RecordShapeCheck {
 public:
  using Json = nlohmann::json;

  static bool accepts(std::string_view line) {
    RecordShapeCheck check;
    const bool parsed = Json::sax_parse(line.begin(), line.end(), &check, nlohmann::detail::input_format_t::json,
                                        /*strict=*/true);
    return parsed && check.ok_ && check.wasObject_ && check.seen_ == kAllRequired;
  }

  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Other); }
  bool number_integer(Json::number_integer_t) { return value(Kind::Number); }
  bool number_unsigned(Json::number_unsigned_t) { return value(Kind::Number); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(Kind::Number); }
  bool string(Json::string_t& s) { return value(Kind::String, &s); }
  bool binary(Json::binary_t&) { return value(Kind::Other); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      wasObject_ = true;
    } else if (!value(Kind::Object)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0 || !value(Kind::Other)) return ok_ = false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1) key_ = keyOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return ok_ = false; }

 private:
  enum class Kind { Null, String, Number, Object, Other };
  enum class Key { Other, Id, Date, Raw, Final, Provenance, AudioSeconds, AsrProviderID, Timings, AppBundleID };

  static Key keyOf(const std::string& k) {
    static const std::pair<std::string_view, Key> kKeys[] = {
        {"id", Key::Id},
        {"date", Key::Date},
        {"raw", Key::Raw},
        {"final", Key::Final},
        {"provenance", Key::Provenance},
        {"audioSeconds", Key::AudioSeconds},
        {"asrProviderID", Key::AsrProviderID},
        {"timings", Key::Timings},
        {"appBundleID", Key::AppBundleID},
    };
    for (const auto& [name, key] : kKeys) {
      if (k == name) return key;
    }
    return Key::Other;
  }
  enum : unsigned {
    kId = 1,
    kDate = 2,
    kRaw = 4,
    kFinal = 8,
    kProvenance = 16,
    kAudio = 32,
    kProvider = 64,
    kTimings = 128,
    kAllRequired = 255,
  };

  // Looks at the values of the record's own keys only; nested values are left alone.
  bool value(Kind kind, const std::string* text = nullptr) {
    if (depth_ != 1) return ok_;
    unsigned bit = 0;
    bool good = true;
    switch (key_) {
      case Key::Id:
        bit = kId;
        good = kind == Kind::String && Uuid::parse(*text).has_value();
        break;
      case Key::Date:
        bit = kDate;
        good = kind == Kind::String && json::parseDate(*text).has_value();
        break;
      case Key::Raw:
        bit = kRaw;
        good = kind == Kind::String;
        break;
      case Key::Final:
        bit = kFinal;
        good = kind == Kind::String;
        break;
      case Key::Provenance:
        bit = kProvenance;
        good = kind == Kind::Object;
        break;
      case Key::AudioSeconds:
        bit = kAudio;
        good = kind == Kind::Number;
        break;
      case Key::AsrProviderID:
        bit = kProvider;
        good = kind == Kind::String;
        break;
      case Key::Timings:
        bit = kTimings;
        good = kind == Kind::Object;
        break;
      case Key::AppBundleID:
        good = kind == Kind::String || kind == Kind::Null;
        break;
      case Key::Other:
        break;
    }
    if (!good) return ok_ = false;
    seen_ |= bit;
    return true;
  }

  int depth_ = 0;
  bool ok_ = true;
  bool wasObject_ = false;
  unsigned seen_ = 0;
  Key key_ = Key::Other;
};

QByteArray encodeLines(const std::vector<TranscriptRecord>& records, std::size_t from) {
  QByteArray out;
  for (std::size_t i = from; i < records.size(); ++i) {
    try {
      const std::string line = records[i].toJsonLine();
      out.append(line.data(), qsizetype(line.size()));
      out.append('\n');
    } catch (const std::exception&) {
      // A record that cannot be encoded is left out.
    }
  }
  return out;
}

}  // namespace

HistoryStore::HistoryStore(QString root, QObject* parent, Now now)
    : QObject(parent), now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {
  const QString dir = root + QStringLiteral("/history.noindex");
  ensurePrivateDirectory(root);
  ensurePrivateDirectory(dir);
  fileURL_ = dir + QStringLiteral("/history.jsonl");

  std::int64_t unreadable = 0;
  // The newest lines that passed the quick check, decoded in full at the end. A few more
  // than the tail, in case some of them fail the full decoding.
  constexpr std::size_t kCandidates = kTailLength + 14;
  std::deque<std::string> newest;
  forEachLine(
      fileURL_,
      [&](std::string_view line) {
        if (!RecordShapeCheck::accepts(line)) {
          ++unreadable;
          return;
        }
        ++count_;
        newest.emplace_back(line);
        if (newest.size() > kCandidates) newest.pop_front();
      },
      &endsWithoutNewline_);
  for (const auto& line : newest) {
    auto decoded = TranscriptRecord::decodeLine(line);
    if (!decoded) {
      --count_;
      ++unreadable;
      continue;
    }
    tail_.push_back(std::move(decoded).value());
    if (tail_.size() > kTailLength) tail_.pop_front();
  }
  if (unreadable > 0) {
    qCWarning(lcHistory).noquote()
        << QStringLiteral("历史文件中有 %1 行无法解码，已跳过").arg(unreadable);
  }
  // Opening for appending also creates the empty file on first start.
  openAppendHandle();
  qCInfo(lcHistory).noquote() << QStringLiteral("历史已加载：%1 条").arg(count_);
}

HistoryStore::~HistoryStore() = default;

bool HistoryStore::openAppendHandle() {
  auto file = std::make_unique<QFile>(fileURL_);
  // Append is O_APPEND: every write lands at the true end of the file. Unbuffered: each
  // line goes out in one write that either fully succeeds or is cut back.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
    if (!openFailureLogged_) {
      qCCritical(lcHistory).noquote()
          << QStringLiteral("无法打开历史文件写入：%1").arg(file->errorString());
      openFailureLogged_ = true;
    }
    return false;
  }
  file->setPermissions(kPrivateFile);
  openFailureLogged_ = false;
  appendHandle_ = std::move(file);
  return true;
}

void HistoryStore::closeAppendHandle() {
  if (appendHandle_) appendHandle_->close();
  appendHandle_.reset();
}

void HistoryStore::append(const TranscriptRecord& record) {
  if (!historyEnabled_) return;
  QByteArray bytes;
  try {
    const std::string line = record.toJsonLine();
    bytes = QByteArray(line.data(), qsizetype(line.size()));
  } catch (const std::exception&) {
    return;
  }
  bytes.append('\n');

  // A handle lost to an earlier failure is reopened here.
  if (appendHandle_ || openAppendHandle()) {
    // A partial last line (from a crash, or another writer) would swallow this record.
    if (endsWithoutNewline_) bytes.prepend('\n');
    const qint64 before = appendHandle_->size();
    const qint64 written = appendHandle_->write(bytes);
    if (written != bytes.size()) {
      const QString error = appendHandle_->errorString();
      // Cut a short write back, so the next record does not glue onto half a line.
      if (!appendHandle_->resize(before)) endsWithoutNewline_ = true;
      qCCritical(lcHistory).noquote() << QStringLiteral("历史追加失败：%1").arg(error);
      return;
    }
    endsWithoutNewline_ = false;
  }
  // Without a handle the record is not on disk, but it stays in the tail for the menu.
  ++count_;
  tail_.push_back(record);
  if (tail_.size() > kTailLength) tail_.pop_front();
  emit historyChanged();

  if (count_ > kCompactionThreshold) {
    auto contents = readFile();
    rewrite(std::move(contents.records), contents.unreadable);
  }
}

HistoryStore::FileContents HistoryStore::readFile() const {
  FileContents out;
  forEachLine(fileURL_, [&](std::string_view line) {
    auto decoded = TranscriptRecord::decodeLine(line);
    if (decoded) {
      out.records.push_back(std::move(decoded).value());
    } else {
      out.unreadable.emplace_back(line);
    }
  });
  return out;
}

std::vector<TranscriptRecord> HistoryStore::readAll() const { return readFile().records; }

bool HistoryStore::rewrite(std::vector<TranscriptRecord> records, const std::vector<std::string>& unreadable) {
  const std::size_t from = records.size() > kCompactionKeep ? records.size() - kCompactionKeep : 0;
  const QByteArray contents = encodeLines(records, from);

  QString error;
  // Lines that do not decode are dropped from the history, but kept in a file of their
  // own: they may be records of a newer version of the program, or a hand edit.
  if (!unreadable.empty()) {
    QByteArray rest;
    for (const auto& l : unreadable) {
      rest.append(l.data(), qsizetype(l.size()));
      rest.append('\n');
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = fileURL_ + QStringLiteral(".unreadable-") + stamp;
    for (int n = 1; QFileInfo::exists(aside); ++n) {
      aside = fileURL_ + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    }
    if (!writeFileAtomically(aside, rest, &error)) {
      qCCritical(lcHistory).noquote() << QStringLiteral("历史重写失败：%1").arg(error);
      return false;
    }
    qCWarning(lcHistory).noquote() << QStringLiteral("历史中 %1 行无法解码，已移至 %2")
                                          .arg(qint64(unreadable.size()))
                                          .arg(QFileInfo(aside).fileName());
  }

  // The new file is complete before the old handle is let go: a failed write leaves
  // the old file, its handle, the count and the tail as they were.
  if (!writeFileAtomically(fileURL_, contents, &error)) {
    qCCritical(lcHistory).noquote() << QStringLiteral("历史重写失败：%1").arg(error);
    return false;
  }
  // The old handle points at the replaced file; a new one is opened (or, failing that,
  // at the next append).
  closeAppendHandle();
  endsWithoutNewline_ = false;
  openAppendHandle();

  count_ = std::int64_t(records.size() - from);
  tail_.clear();
  const std::size_t tailFrom = records.size() - std::min(records.size() - from, kTailLength);
  for (std::size_t i = tailFrom; i < records.size(); ++i) tail_.push_back(std::move(records[i]));
  qCInfo(lcHistory).noquote() << QStringLiteral("历史已重写至 %1 条").arg(count_);
  emit historyChanged();
  return true;
}

std::vector<TranscriptRecord> HistoryStore::recent(std::size_t limit) const {
  if (limit == 0) return {};
  if (tail_.size() >= limit) return std::vector<TranscriptRecord>(tail_.end() - std::ptrdiff_t(limit), tail_.end());
  auto all = readAll();
  if (all.size() > limit) all.erase(all.begin(), all.end() - std::ptrdiff_t(limit));
  return all;
}

std::optional<TranscriptRecord> HistoryStore::lastWithFinalText() const {
  for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) {
    if (!it->final.empty()) return *it;
  }
  return std::nullopt;
}

bool HistoryStore::updateFinal(const Uuid& id, const std::string& final) {
  auto contents = readFile();
  auto it = std::find_if(contents.records.begin(), contents.records.end(),
                         [&](const TranscriptRecord& r) { return r.id == id; });
  if (it == contents.records.end()) return false;
  it->final = final;
  return rewrite(std::move(contents.records), contents.unreadable);
}

void HistoryStore::prune(std::optional<std::int64_t> keepingDays) {
  const auto cutoff = SettingsSnapshot::retentionCutoff(keepingDays, now_());
  if (!cutoff) return;  // keep everything
  auto contents = readFile();
  std::erase_if(contents.records, [&](const TranscriptRecord& r) { return r.date < *cutoff; });
  rewrite(std::move(contents.records), contents.unreadable);
}

}  // namespace tovrin
