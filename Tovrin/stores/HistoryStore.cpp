#include "stores/HistoryStore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>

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

// Start-up counts the records without decoding every line. This check reads a line in one
// pass, builds nothing, and answers "decodes for sure" only for lines in a form whose
// decoding cannot fail: strict JSON (valid UTF-8, escapes and surrogate pairs, nothing
// after the value), an object whose record keys appear once each, unescaped, holding what
// the decoder accepts (the id a UUID; the date in the stored form and range; the
// provenance and its fallback reason one known case with its payload; timings whole
// numbers of at most 18 digits; numbers without exponents; shallow nesting). Every other
// line, well-formed or not, is left to the decoder itself, so the count is always what
// the decoder reads. Such lines are rare (hand edits, damage) and cost one decoding each.
class SureRecordCheck {
 public:
  static bool certainlyDecodes(std::string_view line) {
    SureRecordCheck c(line);
    if (!c.record()) return false;
    c.skipSpace();
    return c.p_ == c.end_;
  }

 private:
  static constexpr int kMaxDepth = 16;          // far below the parser's own limit
  static constexpr int kMaxIntegerDigits = 18;  // always within a signed 64-bit integer
  static constexpr int kMaxNumberDigits = 300;  // always a finite double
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
    kBundle = 256,
  };

  explicit SureRecordCheck(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}

  static unsigned recordKey(std::string_view key) {
    if (key == "id") return kId;
    if (key == "date") return kDate;
    if (key == "raw") return kRaw;
    if (key == "final") return kFinal;
    if (key == "provenance") return kProvenance;
    if (key == "audioSeconds") return kAudio;
    if (key == "asrProviderID") return kProvider;
    if (key == "timings") return kTimings;
    if (key == "appBundleID") return kBundle;
    return 0;
  }

  bool record() {
    skipSpace();
    unsigned seen = 0;
    const bool ok = object([&](std::string_view key) {
      const unsigned bit = recordKey(key);
      if (bit == 0) return value(2);
      if (seen & bit) return false;  // a repeated key: the decoder keeps the last one
      seen |= bit;
      std::string_view text;
      switch (bit) {
        case kId:
          return plainString(&text) && Uuid::parse(text).has_value();
        case kDate:
          return plainString(&text) && storedDate(text);
        case kBundle:
          return literal("null") || anyString();
        case kAudio:
          return number();
        case kProvenance:
          return provenance();
        case kTimings:
          return timings();
        default:  // raw, final, asrProviderID
          return anyString();
      }
    });
    return ok && (seen & kAllRequired) == kAllRequired;
  }

  static bool storedDate(std::string_view text) {
    using Clock = std::chrono::system_clock;
    const auto date = json::parseDate(text);
    return date && *date >= std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) &&
           *date <= std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
  }

  static bool isOneOf(std::string_view key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
  }

  // An object with one member, naming a case; `payload(name)` reads that member's value.
  template <typename F>
  bool taggedCase(F&& payload) {
    int members = 0;
    return object([&](std::string_view name) { return ++members == 1 && payload(name); }) && members == 1;
  }

  // An object holding `key` exactly once, read by `read`; other members may be anything.
  template <typename F>
  bool objectWith(std::string_view key, int depth, F&& read) {
    bool found = false;
    return object([&](std::string_view k) {
             if (k != key) return value(depth + 1);
             if (found) return false;
             found = true;
             return read();
           }) &&
           found;
  }

  bool provenance() {
    return taggedCase([&](std::string_view name) {
      if (name == "rawFallback") return objectWith("reason", 3, [&] { return fallbackReason(); });
      return isOneOf(name, {"cleaned", "skippedHeuristic", "skippedAppRule", "disabled", "noop"}) &&
             peek('{') && value(3);
    });
  }

  bool fallbackReason() {
    return taggedCase([&](std::string_view name) {
      if (name == "httpError" || name == "guardTripped")
        return objectWith("_0", 5, [&] { return anyString(); });
      return isOneOf(name, {"timeout", "circuitOpen", "snippetTokenMismatch"}) && peek('{') && value(5);
    });
  }

  bool timings() {
    enum : unsigned { kRecord = 1, kAsr = 2, kInject = 4, kLlm = 8 };
    unsigned seen = 0;
    return object([&](std::string_view key) {
             const unsigned bit = key == "recordMS"   ? kRecord
                                  : key == "asrMS"    ? kAsr
                                  : key == "injectMS" ? kInject
                                  : key == "llmMS"    ? kLlm
                                                      : 0u;
             if (bit == 0) return value(3);
             if (seen & bit) return false;
             seen |= bit;
             if (bit == kLlm && literal("null")) return true;
             return integer();
           }) &&
           (seen & (kRecord | kAsr | kInject)) == (kRecord | kAsr | kInject);
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool peek(unsigned char c) const { return p_ < end_ && *p_ == c; }
  bool consume(unsigned char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // An object at `p_`; `member(key)` reads each member's value. Escaped keys are given up
  // on: they may spell a record key.
  template <typename F>
  bool object(F&& member) {
    if (!consume('{')) return false;
    skipSpace();
    if (consume('}')) return true;
    for (;;) {
      skipSpace();
      std::string_view key;
      bool escaped = false;
      if (!string(&key, &escaped) || escaped) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      if (!member(key)) return false;
      skipSpace();
      if (consume(',')) continue;
      return consume('}');
    }
  }

  // Any JSON value, with containers nested at most kMaxDepth deep.
  bool value(int depth) {
    if (p_ == end_) return false;
    std::string_view text;
    bool escaped = false;
    switch (*p_) {
      case '"':
        return string(&text, &escaped);
      case '{':
      case '[': {
        if (depth > kMaxDepth) return false;
        const bool isObject = *p_ == '{';
        const unsigned char close = isObject ? '}' : ']';
        ++p_;
        skipSpace();
        if (consume(close)) return true;
        for (;;) {
          skipSpace();
          if (isObject) {
            if (!string(&text, &escaped)) return false;
            skipSpace();
            if (!consume(':')) return false;
            skipSpace();
          }
          if (!value(depth + 1)) return false;
          skipSpace();
          if (consume(',')) continue;
          return consume(close);
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (std::size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // A lone 0, or digits without a leading zero; at most `maxDigits` of them.
  bool integerPart(int maxDigits) {
    const unsigned char* start = p_;
    if (!consume('0') && !digits()) return false;
    return p_ - start <= maxDigits;
  }

  // A number without an exponent.
  bool number() {
    consume('-');
    if (!integerPart(kMaxNumberDigits)) return false;
    if (consume('.') && !digits()) return false;
    return !peek('e') && !peek('E');
  }

  // A whole number, without fraction or exponent.
  bool integer() {
    consume('-');
    return integerPart(kMaxIntegerDigits) && !peek('.') && !peek('e') && !peek('E');
  }

  bool anyString() {
    std::string_view text;
    bool escaped = false;
    return string(&text, &escaped);
  }
  bool plainString(std::string_view* text) {
    bool escaped = false;
    return string(text, &escaped) && !escaped;
  }

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned* out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | unsigned(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // A string starting at '"'. `text` is its raw content (escapes not resolved).
  bool string(std::string_view* text, bool* escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const unsigned char* start = p_;
    *escaped = false;
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        *text = std::string_view(reinterpret_cast<const char*>(start), std::size_t(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        *escaped = true;
        ++p_;
        if (p_ == end_) return false;
        const unsigned char e = *p_++;
        if (e == 'u') {
          unsigned u = 0;
          if (!hex4(&u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate on its own
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                     e == 't')) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8Sequence()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence (RFC 3629: no overlongs, surrogates or values above U+10FFFF).
  bool utf8Sequence() {
    const unsigned char c = *p_;
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= extra) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += extra + 1;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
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
  // Copies from interrupted rewrites hold dictated text the user may since have deleted
  // or that retention has pruned: the file itself, and the lines a rewrite set aside.
  removeStaleTemporaries(
      dir, QStringLiteral("history\\.jsonl(?:\\.unreadable-[0-9]{8}T[0-9]{6}Z(?:-[0-9]+)?)?"), lcHistory());

  std::int64_t unreadable = 0;
  // The newest lines that decode, decoded again at the end for the tail.
  std::deque<std::string> newest;
  forEachLine(
      fileURL_,
      [&](std::string_view line) {
        if (!SureRecordCheck::certainlyDecodes(line) && !TranscriptRecord::decodeLine(line).ok()) {
          ++unreadable;
          return;
        }
        ++count_;
        newest.emplace_back(line);
        if (newest.size() > kTailLength) newest.pop_front();
      },
      &endsWithoutNewline_);
  for (const auto& line : newest) {
    auto decoded = TranscriptRecord::decodeLine(line);
    if (decoded) tail_.push_back(std::move(decoded).value());
  }
  if (unreadable > 0) {
    qCWarning(lcHistory).noquote() << QStringLiteral("历史文件中有 %1 行无法解码，已跳过").arg(unreadable);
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
      qCCritical(lcHistory).noquote() << QStringLiteral("无法打开历史文件写入：%1").arg(file->errorString());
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
    if (contents.readable) rewrite(std::move(contents.records), contents.unreadable);
  }
}

HistoryStore::FileContents HistoryStore::readFile() const {
  FileContents out;
  out.readable = forEachLine(fileURL_, [&](std::string_view line) {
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

bool HistoryStore::rewrite(std::vector<TranscriptRecord> records,
                           const std::vector<std::string>& unreadable) {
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
  if (tail_.size() >= limit)
    return std::vector<TranscriptRecord>(tail_.end() - std::ptrdiff_t(limit), tail_.end());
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
  if (!contents.readable) return false;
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
  if (!contents.readable) {
    // Rewriting from a failed read would empty the history.
    qCCritical(lcHistory).noquote()
        << QStringLiteral("历史重写失败：%1").arg(QStringLiteral("无法读取历史文件"));
    return;
  }
  std::erase_if(contents.records, [&](const TranscriptRecord& r) { return r.date < *cutoff; });
  rewrite(std::move(contents.records), contents.unreadable);
}

}  // namespace tovrin
