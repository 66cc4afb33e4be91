#include "platform/FakePrimarySelection.h"

namespace tovrin::platform {

void FakePrimarySelection::setForeignSelection(std::uint64_t client, const QString& text) {
  ownerClient_ = client;
  buffer_.setForeignText(text);
}

QCoro::Task<PrimaryContents> FakePrimarySelection::read(std::chrono::milliseconds limit) {
  readLimits.push_back(limit);
  PrimaryContents out;
  if (buffer_.contents().empty()) co_return out;  // NoOwner
  out.ownerClient = buffer_.ownsContents() ? kOurClient : ownerClient_;
  if (ownerTimesOut) {
    out.state = PrimaryContents::State::TimedOut;
    co_return out;
  }
  const auto text = buffer_.currentText();
  out.state = text ? PrimaryContents::State::Text : PrimaryContents::State::NoText;
  out.text = text.value_or(QString());
  co_return out;
}

}  // namespace tovrin::platform
