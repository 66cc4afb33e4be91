#pragma once
// An in-memory primary selection: an owner client, its text, and a buffer that records
// writes and restores like FakeClipboard.
#include "platform/FakeClipboard.h"
#include "platform/PrimarySelection.h"

namespace tovrin::platform {

class FakePrimarySelection final : public PrimarySelection {
 public:
  FakePrimarySelection() { buffer_.name = QStringLiteral("primary"); }

  // Another client (`client`) selects `text`: it owns PRIMARY from now on.
  void setForeignSelection(std::uint64_t client, const QString& text);
  bool ownerTimesOut = false;  // the owner never answers
  std::vector<std::chrono::milliseconds> readLimits;  // the deadline of every read
  FakeClipboard& fake() { return buffer_; }

  QCoro::Task<PrimaryContents> read(std::chrono::milliseconds limit) override;
  Clipboard& buffer() override { return buffer_; }

  // The client we write PRIMARY as (reads of our own PRIMARY report it).
  static constexpr std::uint64_t kOurClient = 0xABC00000;

 private:
  FakeClipboard buffer_;
  std::uint64_t ownerClient_ = 0;
};

}  // namespace tovrin::platform
