// libcurl, loaded on first use. The executable does not link libcurl: its
// libraries (gnutls, OpenSSL's TLS, LDAP, Kerberos, SSH, RTMP ...) would be
// mapped, relocated and initialised at every start, also of a command that
// makes no request (`qel --help`). Instead this file defines the libcurl
// functions the code calls, each forwarding to the library that the first
// call opens (dlopen of its soname) and looks up, once for all of them.
//
// Where the library cannot be opened, each call fails as libcurl reports a
// failed set-up (CURLE_FAILED_INIT, a null handle), after one log line.
//
// The variadic setters read their one argument as libcurl itself does (by
// the option's type: long, object pointer, function pointer, curl_off_t,
// blob) and pass it on as that type.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "common/logger.h"

namespace qel {

// The functions this process calls; each member has the type of the
// library's function of that name.
#define QEL_CURL_FUNCTIONS(X)                                                                                  \
  X(curl_global_init)                                                                                          \
  X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_cleanup) X(curl_easy_getinfo)       \
  X(curl_easy_strerror) X(curl_easy_escape) X(curl_free) X(curl_slist_append) X(curl_slist_free_all)         \
  X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup)                                              \
  X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform)              \
  X(curl_multi_poll) X(curl_multi_info_read) X(curl_multi_cleanup) X(curl_multi_strerror)                    \
  X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)

struct CurlApi {
#define QEL_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  QEL_CURL_FUNCTIONS(QEL_CURL_MEMBER)
#undef QEL_CURL_MEMBER
};

inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The library's functions, or null when it could not be opened or lacks
// one of them. Opened once; never closed.
const CurlApi* LoadedCurl() {
  static const CurlApi* api = [] () -> const CurlApi* {
    void* lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      QLOG("libcurl: cannot load %s: %s", kCurlSoname, dlerror());
      return nullptr;
    }
    auto* loaded = new CurlApi;
#define QEL_CURL_LOOKUP(name)                                                 \
  loaded->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));     \
  if (loaded->name == nullptr) {                                              \
    QLOG("libcurl: %s has no function %s", kCurlSoname, #name);              \
    delete loaded;                                                            \
    return nullptr;                                                           \
  }
    QEL_CURL_FUNCTIONS(QEL_CURL_LOOKUP)
#undef QEL_CURL_LOOKUP
    return loaded;
  }();
  return api;
}

}  // namespace qel

// The names in parentheses: curl.h also defines the setters as macros.
extern "C" {

CURLcode curl_global_init(long flags) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_easy_init() : nullptr;
}

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  const qel::CurlApi* c = qel::LoadedCurl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->curl_easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c->curl_easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    rc = c->curl_easy_setopt(curl, option, va_arg(ap, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c->curl_easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = c->curl_easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const qel::CurlApi* c = qel::LoadedCurl()) c->curl_easy_cleanup(curl);
}

// Every item of curl_easy_getinfo is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  const qel::CurlApi* c = qel::LoadedCurl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = c->curl_easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_easy_strerror(code) : "libcurl could not be loaded";
}

char* curl_easy_escape(CURL* curl, const char* string, int length) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_easy_escape(curl, string, length) : nullptr;
}

void curl_free(void* p) {
  if (const qel::CurlApi* c = qel::LoadedCurl()) c->curl_free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const qel::CurlApi* c = qel::LoadedCurl()) c->curl_slist_free_all(list);
}

CURLSH* curl_share_init(void) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_share_init() : nullptr;
}

// The argument's type by option, as libcurl reads it.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const qel::CurlApi* c = qel::LoadedCurl();
  if (c == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = c->curl_share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      rc = c->curl_share_setopt(share, option, va_arg(ap, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = c->curl_share_setopt(share, option, va_arg(ap, curl_unlock_function));
      break;
    case CURLSHOPT_USERDATA:
      rc = c->curl_share_setopt(share, option, va_arg(ap, void*));
      break;
    default:
      rc = CURLSHE_BAD_OPTION;
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init(void) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_multi_strerror(code) : "libcurl could not be loaded";
}

CURLU* curl_url(void) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const qel::CurlApi* c = qel::LoadedCurl()) c->curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const qel::CurlApi* c = qel::LoadedCurl();
  return c ? c->curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

#undef QEL_CURL_FUNCTIONS
