#include "support/ProcessReaper.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tovrin::test {

namespace {

volatile sig_atomic_t runnerPid = 0;

void forward(int sig) {
  if (runnerPid > 0) ::kill(runnerPid, sig);
}

// The parent of `pid` from /proc, 0 when it is gone.
pid_t parentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const char* close = std::strrchr(buf, ')');
  if (!close) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return state == 'Z' ? 0 : pid_t(ppid);  // a zombie is as good as gone
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      if (const pid_t parent = parentOf(pid_t(pid))) children.emplace(parent, pid_t(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string commandOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return {};
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == '\0') buf[i] = ' ';
  return std::string(buf, n);
}

void reapAvailable() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends what the tests left: asked first (a daemon tidies its files), then killed.
void endLeftovers() {
  reapAvailable();
  std::vector<pid_t> left = descendantsOf(::getpid());
  if (left.empty()) return;
  std::fprintf(stderr, "test binary: ending %zu process(es) its tests left running:\n", left.size());
  for (const pid_t p : left) std::fprintf(stderr, "  %d %s\n", int(p), commandOf(p).c_str());
  for (const pid_t p : left) ::kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!(left = descendantsOf(::getpid())).empty() && std::chrono::steady_clock::now() < deadline) {
    reapAvailable();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int round = 0; round < 50 && !(left = descendantsOf(::getpid())).empty(); ++round) {
    for (const pid_t p : left) ::kill(p, SIGKILL);
    reapAvailable();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reapAvailable();
}

}  // namespace

void runUnderReaper() {
  if (std::getenv("TOVRIN_TEST_NO_REAPER")) return;
  const pid_t reaper = ::getpid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  const pid_t runner = ::fork();
  if (runner < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  if (runner == 0) {
    // The tests die with the reaper too (someone killed it outright).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != reaper) std::_Exit(1);
    return;
  }
  runnerPid = runner;
  struct sigaction passOn {};
  passOn.sa_handler = forward;
  ::sigemptyset(&passOn.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &passOn, nullptr);

  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == runner) break;
    if (ended < 0 && errno != EINTR) {
      status = 1 << 8;
      break;
    }
  }
  endLeftovers();
  std::fflush(nullptr);
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  // Dies as the tests did, so that the runner reports the crash; the core, if any, is the
  // tests' own.
  const int sig = WTERMSIG(status);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace tovrin::test
