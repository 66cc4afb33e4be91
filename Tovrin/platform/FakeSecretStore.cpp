#include "platform/FakeSecretStore.h"

namespace tovrin {

void FakeSecretStore::setFailure(std::optional<int> code, QString detail) {
  failCode_ = code;
  failDetail_ = std::move(detail);
}

void FakeSecretStore::releaseHeld() {
  hold_ = false;
  auto held = std::move(held_);
  held_.clear();
  for (auto& t : held) t.fire();
}

QCoro::Task<void> FakeSecretStore::gate() {
  if (!hold_) co_return;
  async::Trigger t;
  held_.push_back(t);
  co_await t;
}

std::optional<SecretResult> FakeSecretStore::failure() const {
  if (!failCode_) return std::nullopt;
  SecretResult r;
  r.status = SecretResult::Status::Failed;
  r.code = *failCode_;
  r.detail = failDetail_;
  return r;
}

QCoro::Task<SecretResult> FakeSecretStore::read(QString service, QString account) {
  calls_.push_back({Call::Op::Read, service, account});
  co_await gate();
  if (auto f = failure()) co_return *f;
  SecretResult r;
  auto it = items_.find({service, account});
  if (it == items_.end()) {
    r.status = SecretResult::Status::NotFound;
  } else {
    r.data = it->second;
  }
  co_return r;
}

QCoro::Task<SecretResult> FakeSecretStore::write(QString service, QString account, QByteArray secret) {
  calls_.push_back({Call::Op::Write, service, account});
  co_await gate();
  if (auto f = failure()) co_return *f;  // the old secret stays
  items_[{service, account}] = secret;
  co_return SecretResult{};
}

QCoro::Task<SecretResult> FakeSecretStore::remove(QString service, QString account) {
  calls_.push_back({Call::Op::Remove, service, account});
  co_await gate();
  if (auto f = failure()) co_return *f;
  SecretResult r;
  if (items_.erase({service, account}) == 0) r.status = SecretResult::Status::NotFound;
  co_return r;
}

}  // namespace tovrin
