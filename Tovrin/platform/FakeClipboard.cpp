#include "platform/FakeClipboard.h"

namespace tovrin::platform {

void FakeClipboard::note(const QString& op) {
  if (journal) journal->append(name + QLatin1Char('.') + op);
  if (onOperation) onOperation(op);
}

void FakeClipboard::setForeignContents(Payloads payloads) {
  contents_ = std::move(payloads);
  ours_ = false;
  ++changeCount_;
}

void FakeClipboard::setForeignText(const QString& text) {
  setForeignContents({{QStringLiteral("UTF8_STRING"), text.toUtf8()},
                      {QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()}});
}

void FakeClipboard::simulateTextFetch(std::uint64_t client) {
  if (ours_) ++fetchesByClient_[client];
}

std::uint64_t FakeClipboard::textFetchCount() const {
  std::uint64_t total = 0;
  for (const auto& [client, fetches] : fetchesByClient_) total += fetches;
  return total;
}

std::uint64_t FakeClipboard::textFetchCountBy(std::uint64_t client) const {
  const auto it = fetchesByClient_.find(client);
  return it == fetchesByClient_.end() ? 0 : it->second;
}

std::optional<QString> FakeClipboard::currentText() const {
  PasteboardSnapshot::Item item;
  item.payloads = contents_;
  return item.text();
}

QCoro::Task<PasteboardSnapshot> FakeClipboard::capture() {
  ++captureCount;
  PasteboardSnapshot snapshot;
  if (!contents_.empty()) {
    PasteboardSnapshot::Item item;
    item.payloads = contents_;
    item.isConcealed = PasteboardSnapshot::Item::concealedBy(contents_);
    snapshot.items.push_back(std::move(item));
  }
  note(QStringLiteral("capture"));
  co_return snapshot;
}

bool FakeClipboard::write(const Payloads& payloads) {
  writes.push_back(payloads);
  if (!failWrites) {
    contents_ = payloads;
    ours_ = true;
    ++changeCount_;
  }
  note(QStringLiteral("write"));
  return !failWrites;
}

bool FakeClipboard::restore(const PasteboardSnapshot& snapshot) {
  restores.push_back(snapshot);
  if (failWrites) {
    note(QStringLiteral("restore"));
    return false;
  }
  const auto kept = snapshot.restorableItems();
  contents_ = kept.empty() ? Payloads{} : kept.front().payloads;
  ours_ = !kept.empty();
  ++changeCount_;
  note(QStringLiteral("restore"));
  return true;
}

QCoro::Task<std::optional<QByteArray>> FakeClipboard::readType(QString type) {
  const auto it = contents_.find(type);
  if (it == contents_.end()) co_return std::nullopt;
  co_return it->second;
}

QCoro::Task<std::optional<QString>> FakeClipboard::readText() { co_return currentText(); }

}  // namespace tovrin::platform
