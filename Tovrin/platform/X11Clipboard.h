#pragma once
// A selection buffer (CLIPBOARD, or PRIMARY for xterm) on our own X connection.
#include "platform/Clipboard.h"

namespace tovrin::platform {

class X11Clipboard final : public Clipboard {
 public:
  enum class Which { Clipboard, Primary };

  // Reading one target of another client gives up after this long.
  static constexpr std::chrono::milliseconds kTargetReadLimit{500};
  // A whole snapshot gives up on the targets still unread after this long.
  static constexpr std::chrono::milliseconds kCaptureBudget{2000};
  // Bigger targets are skipped (a clipboard image in every conversion can be huge).
  static constexpr qsizetype kMaxTargetBytes = 64 * 1024 * 1024;

  explicit X11Clipboard(Which which = Which::Clipboard);

  // False without an X display: every operation then fails or reads as empty.
  bool available() const;

  std::uint64_t changeCount() const override;
  QCoro::Task<PasteboardSnapshot> capture() override;
  bool write(const std::map<QString, QByteArray>& payloads) override;
  bool restore(const PasteboardSnapshot& snapshot) override;
  bool ownsContents() const override;
  QCoro::Task<std::optional<QByteArray>> readType(QString type) override;
  QCoro::Task<std::optional<QString>> readText() override;
  std::uint64_t textFetchCount() const override;
  std::uint64_t textFetchCountBy(std::uint64_t client) const override;

  // The text of the current contents, with a deadline (PRIMARY reads at key press).
  QCoro::Task<std::optional<QString>> readTextWithin(std::chrono::milliseconds limit, bool* timedOut = nullptr);

 private:
  Which which_;
};

}  // namespace tovrin::platform
