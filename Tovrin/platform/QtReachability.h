#pragma once
// Reachability from QNetworkInformation's default backend (NetworkManager or GLib's
// network monitor on Linux). Create it on the main thread.
#include "platform/Reachability.h"

#include <QObject>

namespace tovrin::platform {

class QtReachability final : public QObject, public Reachability {
 public:
  explicit QtReachability(QObject* parent = nullptr);
  ~QtReachability() override;

  bool available() const override;
  State current() const override;
  void setHandler(Handler handler) override;

 private:
  bool available_ = false;
  Handler handler_;
};

}  // namespace tovrin::platform
