// A libcurl share handle that several threads may use at once: each HTTP
// client keeps one for its own connections, DNS answers and TLS sessions.
#ifndef QEL_COMMON_CURL_SHARE_H_
#define QEL_COMMON_CURL_SHARE_H_

#include <curl/curl.h>

#include <memory>

namespace qel {

// A share of connections, DNS answers and TLS sessions, guarded by one
// mutex per kind of shared data (libcurl calls the lock functions).
// Initialises libcurl on first use. Destroy it only once no easy handle
// that uses it is left.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const;

  struct Locked;  // the handle with its mutexes

 private:
  std::unique_ptr<Locked> locked_;
};

}  // namespace qel

#endif  // QEL_COMMON_CURL_SHARE_H_
