#include "support/ChildRole.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovrin::test {

namespace {

constexpr const char* kRoleVariable = "TOVRIN_TEST_CHILD_ROLE";
constexpr const char* kParentVariable = "TOVRIN_TEST_CHILD_PARENT";

std::map<std::string, std::function<void()>>& roles() {
  static std::map<std::string, std::function<void()>> all;
  return all;
}

class RoleTest : public ::testing::Test {
 public:
  explicit RoleTest(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

ChildRole::ChildRole(const char* name, std::function<void()> body) { roles()[name] = std::move(body); }

void startChildRole(QProcess& process, const char* role, QProcessEnvironment env, const QString& binary) {
  env.insert(QString::fromLatin1(kRoleVariable), QString::fromLatin1(role));
  env.insert(QString::fromLatin1(kParentVariable), QString::number(::getpid()));
  process.setProcessEnvironment(env);
  process.start(binary.isEmpty() ? QCoreApplication::applicationFilePath() : binary, {});
}

namespace detail {

const char* requestedChildRole() {
  const char* role = std::getenv(kRoleVariable);
  return role && *role ? role : nullptr;
}

void prepareChildRole() {
  // Whatever way the test that started it ends (a crash included), the role ends too.
  const char* parent = std::getenv(kParentVariable);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent && std::atoll(parent) != ::getppid()) std::_Exit(1);  // it is gone already
}

int runChildRole(const char* requested) {
  const std::string role = requested;
  // What this process starts is no role of its own.
  ::unsetenv(kRoleVariable);
  ::unsetenv(kParentVariable);
  const auto found = roles().find(role);
  if (found == roles().end()) {
    std::fprintf(stderr, "no child role \"%s\" in this binary\n", role.c_str());
    return 2;
  }
  std::function<void()> body = found->second;
  ::testing::RegisterTest("ChildRole", role.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new RoleTest(body); });
  GTEST_FLAG_SET(filter, "ChildRole." + role);
  return RUN_ALL_TESTS();
}

}  // namespace detail

}  // namespace tovrin::test
