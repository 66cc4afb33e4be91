#pragma once
// Helping the user get the desktop ready for a global push-to-talk key.
//
// An X11 desktop has no per-app permission to grant and no settings pane for it: any X
// client may watch keys and post them, provided the session is X11 and the server has
// XTEST and XInput 2.1. So instead of opening a pane, these helpers explain in words
// what is missing, and the wait simply probes again once a second.
#include "async/Async.h"
#include "platform/Trust.h"

#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

class QMessageBox;
class QWidget;

namespace tovrin::desktop {

class Permissions {
 public:
  static constexpr std::chrono::seconds kPoll{1};

  // What the explanation says for a probe's answer.
  static QString accessibilityHelpTitle(const platform::TrustProbe& probe);
  static QString accessibilityHelpText(const platform::TrustProbe& probe);

  // Brings `ourWindow` forward (when given) and shows the explanation in a non-modal
  // box that deletes itself when closed. Returns the box.
  static QMessageBox* openAccessibilityPane(platform::Trust& trust, QWidget* ourWindow = nullptr);
  // The same for this desktop's X11 display.
  static QMessageBox* openAccessibilityPane(QWidget* ourWindow = nullptr);

  // True as soon as a probe says trusted, probing about once a second; after the
  // time-out, the answer of one last probe.
  static QCoro::Task<bool> waitForAccessibilityTrust(std::chrono::milliseconds timeout, platform::Trust& trust,
                                                     async::Clock& clock = async::Clock::system());
  // The same for this desktop's X11 display.
  static QCoro::Task<bool> waitForAccessibilityTrust(std::chrono::milliseconds timeout);

  // There is no per-app trust record to reset on Linux; this probes afresh instead.
  static bool resetAccessibilityRecord(platform::Trust& trust);
};

}  // namespace tovrin::desktop
