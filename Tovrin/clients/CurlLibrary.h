#pragma once
// libcurl is opened the first time a request needs it, not at launch: linked directly, it
// brings OpenSSL, GnuTLS, SSH, LDAP and Kerberos with it, whose loading and start-up code
// keep about 5 MB resident in an app that mostly waits for a key. CurlLibrary.cpp defines
// the libcurl functions the HTTP transport calls; each opens the library once and forwards
// to it. A libcurl function not defined there is a link error, not a silent gap.
#include <QString>

#include <optional>

namespace tovrin::clients {

// Opens libcurl (once, on the first call; safe from any thread) and says why it cannot be
// used, or nothing when it can. While it is missing, every libcurl call fails as libcurl
// reports failures, so a request ends as a transport failure with this text.
std::optional<QString> curlUnavailable();

// Opens libcurl on a pool thread, once, so a request soon to come does not wait for it.
void openCurlAhead();

}  // namespace tovrin::clients
