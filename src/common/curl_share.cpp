/*
 * Builds a share handle whose lock callbacks reach a heap-allocated set of mutexes through the
 * user pointer. The callbacks are set before any kind of data is shared.
 */
#include "common/curl_share.h"

#include <array>
#include <mutex>

namespace qel {

struct CurlShare::Locked {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// The access kind is ignored: readers too take the mutex exclusively.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShare::Locked*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShare::Locked*>(user)->locks[data].unlock();
}

}  // namespace

CurlShare::CurlShare() : locked_(std::make_unique<Locked>()) {
  // A function-local static runs the global set-up once, even when threads build shares together.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  CURLSH* share = locked_->share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, locked_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// This body runs before locked_ is destroyed, so the mutexes outlive the handle that uses them.
CurlShare::~CurlShare() { curl_share_cleanup(locked_->share); }

CURLSH* CurlShare::get() const { return locked_->share; }

}  // namespace qel
