#include "service/vault/vault_state.h"

#include <algorithm>
#include <utility>

namespace qel {

namespace {

// Every owner alive. Who may touch it: NewVaultState (adds, and drops the
// expired) and ForEachVaultState (copies out), under g_live_mu, which is
// held for nothing else. Made on first use and never destroyed.
std::mutex g_live_mu;
std::vector<std::weak_ptr<VaultState>>* g_live = new std::vector<std::weak_ptr<VaultState>>;

// The open vault's owner; see CurrentVaultState. Guarded by g_current_mu.
std::mutex g_current_mu;
std::shared_ptr<VaultState>* g_current = new std::shared_ptr<VaultState>;

}  // namespace

VaultState::VaultState(Key, std::shared_ptr<Database> db) : db_(std::move(db)) {}

VaultState::~VaultState() {
  // The last made first: a slot may rely on one made before it.
  while (!slots_.empty()) slots_.pop_back();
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    timers.swap(timers_);
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      if (it->close != nullptr) closes.emplace_back(it->close, it->value);
    }
  }
  for (const TaskHandle& t : timers) t.Cancel();
  for (const auto& [close, value] : closes) close(value.get());
}

bool VaultState::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db) {
  auto state = std::make_shared<VaultState>(VaultState::Key{}, std::move(db));
  std::lock_guard<std::mutex> lock(g_live_mu);
  std::erase_if(*g_live, [](const std::weak_ptr<VaultState>& w) { return w.expired(); });
  g_live->push_back(state);
  return state;
}

void ForEachVaultState(const std::function<void(VaultState&)>& fn) {
  std::vector<std::shared_ptr<VaultState>> live;
  {
    std::lock_guard<std::mutex> lock(g_live_mu);
    for (const std::weak_ptr<VaultState>& w : *g_live) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) fn(*s);
}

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
