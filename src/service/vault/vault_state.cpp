#include "service/vault/vault_state.h"

#include <algorithm>
#include <utility>

#include "common/vaultlock.h"
#include "models/db.h"

namespace qel {

namespace {

// The open vault's owner; see CurrentVaultState. Guarded by g_current_mu.
std::mutex g_current_mu;
std::shared_ptr<VaultState>* g_current = new std::shared_ptr<VaultState>;

}  // namespace

VaultState::VaultState(Key, std::shared_ptr<Database> db, std::unique_ptr<VaultLock> lock)
    : db_(std::move(db)), lock_(std::move(lock)) {}

VaultState::~VaultState() {
  // The last made first: a slot may rely on one made before it.
  while (!slots_.empty()) slots_.pop_back();
  // An owner never closed (a failed open, a test) lets go of its lock here;
  // its database closes with the last handle.
}

void* VaultState::SlotFor(const void* tag, Slot (*make)()) {
  void (*close)(void*) = nullptr;
  void* value = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Slot& s : slots_) {
      if (s.tag == tag) return s.value.get();
    }
    slots_.push_back(make());
    value = slots_.back().value.get();
    if (closed_) close = slots_.back().close;
  }
  // Made on a vault that has closed already (work still running on it):
  // closed at once, so that it arms nothing the close would have stopped.
  if (close != nullptr) close(value);
  return value;
}

void* VaultState::FindSlot(const void* tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Slot& s : slots_) {
    if (s.tag == tag) return s.value.get();
  }
  return nullptr;
}

TaskHandle VaultState::PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return TaskHandle();
  std::erase_if(timers_, [](const TaskHandle& t) { return t.done(); });
  TaskHandle task = BackgroundExecutor().PostDelayed(delay, std::move(fn));
  timers_.push_back(task);
  return task;
}

void VaultState::Close() {
  std::vector<TaskHandle> timers;
  std::vector<std::pair<void (*)(void*), std::shared_ptr<void>>> closes;
  std::unique_ptr<VaultLock> vault_lock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    timers.swap(timers_);
    vault_lock = std::move(lock_);
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      if (it->close != nullptr) closes.emplace_back(it->close, it->value);
    }
  }
  for (const TaskHandle& t : timers) t.Cancel();
  for (const auto& [close, value] : closes) close(value.get());
  // The work has stopped: the database closes once the call in progress
  // ends, and only then is the vault free for another process.
  if (db_) db_->Close();
  if (vault_lock) vault_lock->Unlock();
}

bool VaultState::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db, std::unique_ptr<VaultLock> lock) {
  return std::make_shared<VaultState>(VaultState::Key{}, std::move(db), std::move(lock));
}

std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db) { return NewVaultState(std::move(db), nullptr); }

std::shared_ptr<VaultState> CurrentVaultState() {
  std::lock_guard<std::mutex> lock(g_current_mu);
  return *g_current;
}

void SetCurrentVaultState(std::shared_ptr<VaultState> state) {
  std::lock_guard<std::mutex> lock(g_current_mu);
  *g_current = std::move(state);
}

std::shared_ptr<VaultState> TakeCurrentVaultState() {
  std::lock_guard<std::mutex> lock(g_current_mu);
  return std::exchange(*g_current, nullptr);
}

}  // namespace qel
