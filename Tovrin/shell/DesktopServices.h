#pragma once
// The one place where the coordinator's real services are put together: X11 for keys,
// windows and selections, PulseAudio for the microphone, the Secret Service for keys,
// the network for recognition and models.
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <optional>

#include "app/AppServices.h"
#include "platform/KeyEventSource.h"

namespace tovrin::shell {

// The environment variable that may move the realtime recognition socket, for the
// end-to-end tests' loopback service.
inline constexpr const char* kRealtimeEndpointVariable = "TOVRIN_REALTIME_ENDPOINT";

// The endpoint `value` names, when it is a ws:// or wss:// URL on this machine
// (127.0.0.1, ::1 or localhost). Anything else is refused: the socket carries the
// recognition key, which must never go to a host the product does not name.
std::optional<QUrl> loopbackRealtimeEndpoint(const QString& value);

// The real bundle, with the realtime endpoint moved when `env` asks for a loopback one
// (a refused value is logged and ignored).
app::AppServices desktopServices(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

}  // namespace tovrin::shell
