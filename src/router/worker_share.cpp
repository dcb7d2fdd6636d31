/*
 * Counts the places taken in an atomic that is raised first and checked after, so two callers
 * cannot both get the last place.
 */
#include "router/worker_share.h"

#include <algorithm>

namespace qel {

std::shared_ptr<void> WorkerShare::TryEnter() {
  if (used_.fetch_add(1) >= limit_) {
    used_.fetch_sub(1);
    return nullptr;
  }
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { used_.fetch_sub(1); });
}

size_t DefaultWorkerShare(size_t threads) { return std::max<size_t>(1, threads / 4); }

}  // namespace qel
