#pragma once
// Roles a test binary plays for its own tests in a process of their own: a paste target
// in another process, a writer of a key on a private bus, the coordinator on a bus the
// test controls. A role is not a test: it is listed nowhere and runs only in the process
// started for it, where GoogleTest's assertions work as in a test (the process exits
// non-zero when one fails). The process dies with the test that started it.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <functional>

namespace tovrin::test {

class ChildRole {
 public:
  ChildRole(const char* name, std::function<void()> body);
};

// Starts `binary` (this test binary when empty) as the role `role`, in `env`.
void startChildRole(QProcess& process, const char* role,
                    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                    const QString& binary = QString());

namespace detail {
// main's part: the role this process was started as, or null.
const char* requestedChildRole();
// Runs that role as the process's only test; GoogleTest is initialised, the
// application object made.
int runChildRole(const char* role);
// Before the application object: dies with the test that started it.
void prepareChildRole();
}  // namespace detail

}  // namespace tovrin::test

// Defines the role `Name`, e.g. TOVRIN_CHILD_ROLE(PasteTarget) { ... }.
#define TOVRIN_CHILD_ROLE(Name)                                                                           \
  static void tovrinChildRole_##Name();                                                                   \
  static const ::tovrin::test::ChildRole tovrinChildRoleEntry_##Name(#Name, &tovrinChildRole_##Name);    \
  static void tovrinChildRole_##Name()
