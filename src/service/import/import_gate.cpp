#include "service/import/import_gate.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/free_memory.h"
#include "service/import/import_gate_test_util.h"

namespace qel {

namespace {

// A waiter looks at its context this often (a context has nothing to wait
// on); a slot given back wakes it at once.
constexpr std::chrono::milliseconds kCancelLook{100};
// Free memory the allocator may keep when no import runs.
constexpr size_t kKeepFree = size_t{32} << 20;
// Blocks of this size and more are mapped on their own, and unmapped when
// freed.
constexpr int kMapOwnBlocks = 4 << 20;
// Free memory at the top of a heap past this goes back when a block is
// freed (glibc's default).
constexpr int kTrimTop = 128 << 10;

int DefaultLimit() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 4, 2, 4);
}

// The slots of the process. Any request thread takes and gives back a slot
// under `mu`; `limit` and `wait` change only in tests.
struct Gate {
  std::mutex mu;
  std::condition_variable freed;
  int running = 0;
  int limit = DefaultLimit();
  std::chrono::milliseconds wait = kImportSlotWait;
};

Gate& TheGate() {
  static Gate* gate = new Gate();
  return *gate;
}

// glibc raises its threshold for mapping a block on its own to the size
// of any mapped block freed (up to 32 MiB) and its threshold for trimming
// a heap's top to twice that. After one large import every buffer of up to
// 32 MiB then comes from the arena of the request's thread and stays there
// when freed, up to 64 MiB of each, where malloc_trim does not reach;
// every request thread has its own arena, so that resident memory grew
// with each import (45 MiB of one comment: 48 MiB, to 3 GiB after 64
// uploads). Fixed thresholds keep large buffers mapped apart and give
// them back at once.
void KeepLargeBlocksApart() {
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, kMapOwnBlocks);
    ::mallopt(M_TRIM_THRESHOLD, kTrimTop);
    return true;
  }();
  (void)done;
}

}  // namespace

const Error& ErrImportBusy() {
  static const Error* err = new Error(Error::New("imports: every slot is taken"));
  return *err;
}

ImportSlot& ImportSlot::operator=(ImportSlot&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

ImportSlot::~ImportSlot() { Release(); }

void ImportSlot::Release() {
  if (!held_) return;
  held_ = false;
  Gate& g = TheGate();
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    last = --g.running == 0;
  }
  g.freed.notify_one();
  // The allocator keeps what a large import freed for later use (in every
  // thread's arena); with no import running, what passes kKeepFree goes back.
  if (last) GiveBackFreeMemory(kKeepFree, "[import]");
}

Result<ImportSlot> AcquireImportSlot(const Context& ctx) {
  KeepLargeBlocksApart();
  Gate& g = TheGate();
  std::unique_lock<std::mutex> lock(g.mu);
  const auto deadline = std::chrono::steady_clock::now() + g.wait;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (g.running < g.limit) {
      ++g.running;
      return ImportSlot();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ErrImportBusy();
    g.freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelLook));
  }
}

int ImportSlotLimit() {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.limit;
}

ScopedImportSlotLimit::ScopedImportSlotLimit(int limit, std::chrono::milliseconds wait) {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mu);
  old_limit_ = g.limit;
  old_wait_ = g.wait;
  g.limit = limit;
  g.wait = wait;
}

ScopedImportSlotLimit::~ScopedImportSlotLimit() {
  Gate& g = TheGate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.limit = old_limit_;
    g.wait = old_wait_;
  }
  g.freed.notify_all();
}

}  // namespace qel
