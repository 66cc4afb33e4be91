#pragma once
// An in-memory selection buffer that records what it was asked to do.
#include <QStringList>

#include <functional>

#include "platform/Clipboard.h"

namespace tovrin::platform {

class FakeClipboard final : public Clipboard {
 public:
  using Payloads = std::map<QString, QByteArray>;

  // ---- what the test sets up
  // Another client takes the selection with these contents (empty: nobody owns it).
  void setForeignContents(Payloads payloads);
  void setForeignText(const QString& text);
  // The X client `client` fetches a text type of what we own (counts only while we own it).
  void simulateTextFetch(std::uint64_t client);
  bool failWrites = false;  // a write or restore is not taken (another owner keeps the selection)
  // Called after each write/restore/capture with the operation's name.
  std::function<void(const QString&)> onOperation;
  // Journal shared with other fakes, in call order ("clipboard.write", …); may be null.
  QStringList* journal = nullptr;
  QString name = QStringLiteral("clipboard");

  // ---- what the test reads back
  const Payloads& contents() const { return contents_; }
  std::optional<QString> currentText() const;
  int captureCount = 0;
  std::vector<Payloads> writes;
  std::vector<PasteboardSnapshot> restores;

  // ---- Clipboard
  std::uint64_t changeCount() const override { return changeCount_; }
  QCoro::Task<PasteboardSnapshot> capture() override;
  bool write(const Payloads& payloads) override;
  bool restore(const PasteboardSnapshot& snapshot) override;
  bool ownsContents() const override { return ours_; }
  QCoro::Task<std::optional<QByteArray>> readType(QString type) override;
  QCoro::Task<std::optional<QString>> readText() override;
  std::uint64_t textFetchCount() const override;
  std::uint64_t textFetchCountBy(std::uint64_t client) const override;

 private:
  void note(const QString& op);
  Payloads contents_;
  bool ours_ = false;
  std::uint64_t changeCount_ = 0;
  std::map<std::uint64_t, std::uint64_t> fetchesByClient_;
};

}  // namespace tovrin::platform
