// A test binary ends every process its tests started, however it ends: a failed
// assertion, an abort, a kill. The binary here is this one in a role that starts a
// plain child and a daemon that forks away from it, leaves both running and then ends
// as the case says.
#include <QProcess>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "support/ChildRole.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie not yet reaped by whoever adopted it is gone as well.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' && close[2] == 'Z';
}

struct EndCase {
  const char* name;
  const char* how;
  bool crashes;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LeftoverProcesses : public testing::TestWithParam<EndCase> {};

}  // namespace

TOVRIN_CHILD_ROLE(LeavesProcessesRunning) {
  auto* plain = new QProcess;  // never destroyed: the child stays
  plain->start("sleep", {"300"});
  ASSERT_TRUE(plain->waitForStarted(5000));
  qint64 daemon = 0;
  ASSERT_TRUE(QProcess::startDetached("sleep", {"301"}, QString(), &daemon));
  std::printf("PIDS:%lld %lld\n", static_cast<long long>(plain->processId()), static_cast<long long>(daemon));
  std::fflush(stdout);
  const QByteArray how = qgetenv("TOVRIN_LEFTOVER_END");
  if (how == "abort") std::abort();
  if (how == "kill") ::raise(SIGKILL);
  ADD_FAILURE() << "ends with a failed assertion, as asked";
}

TEST_P(LeftoverProcesses, EndWithTheTestBinary) {
  const EndCase c = GetParam();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TOVRIN_LEFTOVER_END", c.how);
  tovrin::test::startChildRole(child, "LeavesProcessesRunning", env);
  ASSERT_TRUE(child.waitForFinished(30000)) << "the child hung";
  const QByteArray out = child.readAllStandardOutput();
  const qsizetype at = out.indexOf("PIDS:");
  ASSERT_GE(at, 0) << out.constData();
  const QList<QByteArray> pids = out.mid(at + 5, out.indexOf('\n', at) - at - 5).split(' ');
  ASSERT_EQ(pids.size(), 2) << out.constData();
  if (c.crashes) {
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << "the binary ends as its tests did";
  } else {
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 1);
  }
  for (const QByteArray& pid : pids)
    EXPECT_TRUE(tovrin::test::waitUntil([&] { return gone(pid_t(pid.toLongLong())); }, 10s)) << "left running: " << pid.constData();
}

INSTANTIATE_TEST_SUITE_P(AnyEnd, LeftoverProcesses,
                         testing::Values(EndCase{"FailedAssertion", "fail", false}, EndCase{"Abort", "abort", true},
                                         EndCase{"Kill", "kill", true}),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });
