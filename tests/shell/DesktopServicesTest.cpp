// The realtime endpoint moves only to this machine: the socket carries the key.
#include <gtest/gtest.h>

#include "shell/DesktopServices.h"

using tovrin::shell::loopbackRealtimeEndpoint;

TEST(DesktopServices, OnlyALoopbackWebSocketMayReplaceTheRealtimeEndpoint) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"ws://127.0.0.1:4321/api-ws/v1/realtime", true},
      {"ws://localhost:4321/api-ws/v1/realtime", true},
      {"ws://LOCALHOST:80/x", true},
      {"ws://[::1]:4321/api-ws/v1/realtime", true},
      {"wss://127.0.0.1/x", true},
      {"ws://127.0.0.2:4321/x", false},
      {"ws://example.com/api-ws/v1/realtime", false},
      {"ws://localhost.example.com/x", false},
      {"ws://127.0.0.1.example.com/x", false},
      {"ws://user:pw@127.0.0.1/x", false},
      {"http://127.0.0.1:4321/x", false},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime", false},
      {"", false},
      {"127.0.0.1:4321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = loopbackRealtimeEndpoint(QString::fromUtf8(c.value));
    EXPECT_EQ(got.has_value(), c.accepted);
  }
}

TEST(DesktopServices, TheEnvironmentMovesTheEndpointOnlyToLoopback) {
  QProcessEnvironment env;
  const QUrl production = tovrin::app::AppServices{}.realtimeEndpoint;
  env.insert(tovrin::shell::kRealtimeEndpointVariable, "ws://evil.example/api-ws/v1/realtime");
  EXPECT_EQ(tovrin::shell::desktopServices(env).realtimeEndpoint, production);
  env.insert(tovrin::shell::kRealtimeEndpointVariable, "ws://127.0.0.1:9/api-ws/v1/realtime");
  EXPECT_EQ(tovrin::shell::desktopServices(env).realtimeEndpoint, QUrl("ws://127.0.0.1:9/api-ws/v1/realtime"));
  EXPECT_EQ(tovrin::shell::desktopServices(QProcessEnvironment()).realtimeEndpoint, production);
}
