/*
 * Exposes PRIMARY as a Clipboard by wrapping an X11Clipboard built for the Primary buffer; read()
 * checks the owner around that buffer's text read.
 */
#pragma once
#include "platform/PrimarySelection.h"
#include "platform/X11Clipboard.h"

namespace tovrin::platform {

class X11PrimarySelection final : public PrimarySelection {
 public:
  X11PrimarySelection() : buffer_(X11Clipboard::Which::Primary) {}
  QCoro::Task<PrimaryContents> read(std::chrono::milliseconds limit) override;
  Clipboard& buffer() override { return buffer_; }

 private:
  X11Clipboard buffer_;
};

}  // namespace tovrin::platform
