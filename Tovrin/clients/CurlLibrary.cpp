// The libcurl functions the HTTP transport calls, each forwarding to the library opened on
// first use (see CurlLibrary.h).
#define CURL_DISABLE_TYPECHECK  // its checking macros would take the definitions below for calls
#include "clients/CurlLibrary.h"

#include <QThreadPool>

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>
#include <dlfcn.h>

#include "clients/HttpSupport.h"

namespace tovrin::clients {

namespace {

// The library the header describes: libcurl 7 and 8 share this name (and ABI).
constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_setopt) multiSetopt = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&::curl_multi_socket_action) multiSocketAction = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  std::optional<QString> error;  // set: nothing above is
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn, QString& missing) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!fn && missing.isEmpty()) missing = QString::fromLatin1(name);
  return fn != nullptr;
}

Curl open() {
  Curl c;
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    c.error = QStringLiteral("libcurl could not be loaded (%1)").arg(why ? QString::fromLocal8Bit(why) : QString());
    return c;
  }
  QString missing;
  const bool complete =
      resolve(library, "curl_global_init", c.globalInit, missing) &
      resolve(library, "curl_easy_init", c.easyInit, missing) &
      resolve(library, "curl_easy_cleanup", c.easyCleanup, missing) &
      resolve(library, "curl_easy_setopt", c.easySetopt, missing) &
      resolve(library, "curl_easy_getinfo", c.easyGetinfo, missing) &
      resolve(library, "curl_easy_strerror", c.easyStrerror, missing) &
      resolve(library, "curl_slist_append", c.slistAppend, missing) &
      resolve(library, "curl_slist_free_all", c.slistFreeAll, missing) &
      resolve(library, "curl_multi_init", c.multiInit, missing) &
      resolve(library, "curl_multi_setopt", c.multiSetopt, missing) &
      resolve(library, "curl_multi_add_handle", c.multiAddHandle, missing) &
      resolve(library, "curl_multi_remove_handle", c.multiRemoveHandle, missing) &
      resolve(library, "curl_multi_cleanup", c.multiCleanup, missing) &
      resolve(library, "curl_multi_socket_action", c.multiSocketAction, missing) &
      resolve(library, "curl_multi_info_read", c.multiInfoRead, missing);
  if (!complete) {
    c = Curl{};
    c.error = QStringLiteral("libcurl could not be loaded (%1 has no %2)").arg(QString::fromLatin1(kLibrary), missing);
    ::dlclose(library);
  }
  return c;  // kept open for the life of the process
}

const Curl& curl() {
  static const Curl loaded = [] {
    Curl c = open();
    if (c.error) qCWarning(lcNetwork, "%s", qUtf8Printable(*c.error));
    return c;
  }();
  return loaded;
}

// An option's value is read as the type its number says (libcurl's own numbering), so it
// travels on exactly as the caller passed it.
template <typename Fn, typename Handle, typename Option>
auto forwardOption(Fn fn, Handle handle, Option option, va_list args) {
  const int kind = static_cast<int>(option) / 10000 * 10000;
  switch (kind) {
    case CURLOPTTYPE_LONG: return fn(handle, option, va_arg(args, long));
    case CURLOPTTYPE_FUNCTIONPOINT: return fn(handle, option, va_arg(args, void (*)()));
    case CURLOPTTYPE_OFF_T: return fn(handle, option, va_arg(args, curl_off_t));
    default: return fn(handle, option, va_arg(args, void*));  // objects, strings, lists, blobs
  }
}

}  // namespace

std::optional<QString> curlUnavailable() { return curl().error; }

void openCurlAhead() {
  static std::once_flag once;
  std::call_once(once, [] { QThreadPool::globalInstance()->start([] { curl(); }); });
}

}  // namespace tovrin::clients

using tovrin::clients::curl;
using tovrin::clients::forwardOption;

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().globalInit ? curl().globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return curl().easyInit ? curl().easyInit() : nullptr; }

void curl_easy_cleanup(CURL* easy) {
  if (curl().easyCleanup) curl().easyCleanup(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  if (!curl().easySetopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode result = forwardOption(curl().easySetopt, easy, option, args);
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  if (!curl().easyGetinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every kind of information is written through a pointer
  va_end(args);
  return curl().easyGetinfo(easy, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().easyStrerror ? curl().easyStrerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().slistAppend ? curl().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().slistFreeAll) curl().slistFreeAll(list);
}

CURLM* curl_multi_init() { return curl().multiInit ? curl().multiInit() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!curl().multiSetopt) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode result = forwardOption(curl().multiSetopt, multi, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return curl().multiAddHandle ? curl().multiAddHandle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return curl().multiRemoveHandle ? curl().multiRemoveHandle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return curl().multiCleanup ? curl().multiCleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int events, int* running) {
  if (curl().multiSocketAction) return curl().multiSocketAction(multi, fd, events, running);
  if (running) *running = 0;
  return CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  if (curl().multiInfoRead) return curl().multiInfoRead(multi, queued);
  if (queued) *queued = 0;
  return nullptr;
}

}  // extern "C"
