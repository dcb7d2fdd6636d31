// What one open vault owns besides its files: the handle of its database,
// the caches and locks its features keep for it, and its pending
// background work. InitVault makes it once the database is open, and every
// session of the vault carries it (VaultSession::state); CloseVault closes
// it. It is destroyed when the last holder lets go (a request or job still
// running on the closed vault), so nothing one vault kept can be seen by
// the next, and nothing needs to be remembered to be reset.
//
// A feature keeps its per-vault state in a struct of its own file and
// reaches it through the session:
//
//   struct RecentCache { std::mutex mu; ... };  // recent.cpp
//   RecentCache& cache = session.state->Get<RecentCache>();
//
// The struct is made on first use (default-constructed) and destroyed with
// the owner, the last made first. A struct that holds work which must stop
// when the vault closes (armed timers, queued jobs, model calls in
// progress) gives itself a member `void OnVaultClose()`, which Close()
// calls (and Get, for a struct first made after the close). Caches need
// none: they go with the owner.
//
// Locks: the owner's own lock is a leaf, held only to find or make a slot
// and to keep or cancel the list of timers; a slot's constructor and
// destructor must not reach the owner, and its destructor takes no lock
// (the last holder may let go of the owner anywhere). OnVaultClose runs
// under no lock of the owner and takes the slot's own locks.
#ifndef QEL_SERVICE_VAULT_VAULT_STATE_H_
#define QEL_SERVICE_VAULT_VAULT_STATE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/executor.h"
#include "service/vault/vault_session.h"

namespace qel {

class Database;

class VaultState {
  struct Key {};  // only NewVaultState makes an owner

 public:
  VaultState(Key, std::shared_ptr<Database> db);
  // Destroys the slots, the last made first.
  ~VaultState();
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  // The database handle the open made (the vault close closes it).
  const std::shared_ptr<Database>& db() const { return db_; }

  // The feature state of type T, made on first use. Valid while the caller
  // holds the owner (through its session).
  template <typename T>
  T& Get() {
    return *static_cast<T*>(SlotFor(&SlotTag<T>::tag, &MakeSlot<T>));
  }
  // The same, or null when nothing has made it yet.
  template <typename T>
  T* Find() const {
    return static_cast<T*>(FindSlot(&SlotTag<T>::tag));
  }

  // Runs fn on the background executor once `delay` has passed, unless the
  // vault closes first: Close() cancels it, which also drops what fn holds.
  // After Close() nothing is posted (the handle reports done).
  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn);

  // Once, at the vault close (CloseVault): cancels the timers posted
  // through PostDelayed, then calls OnVaultClose of every slot that has one,
  // the last made first. Later calls do nothing.
  void Close();
  bool closed() const;

 private:
  friend std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db);

  template <typename T>
  struct SlotTag {
    static constexpr char tag = 0;  // its address names T
  };
  struct Slot {
    const void* tag = nullptr;
    std::shared_ptr<void> value;
    void (*close)(void*) = nullptr;  // T::OnVaultClose, when T has it
  };
  template <typename T>
  static Slot MakeSlot() {
    Slot slot{&SlotTag<T>::tag, std::make_shared<T>(), nullptr};
    if constexpr (requires(T& t) { t.OnVaultClose(); }) {
      slot.close = [](void* p) { static_cast<T*>(p)->OnVaultClose(); };
    }
    return slot;
  }
  void* SlotFor(const void* tag, Slot (*make)());
  void* FindSlot(const void* tag) const;

  const std::shared_ptr<Database> db_;
  mutable std::mutex mu_;       // guards the members below
  std::vector<Slot> slots_;     // in the order they were made
  std::vector<TaskHandle> timers_;  // those not known to be done
  bool closed_ = false;
};

// The session's state of type T (VaultState::Get); null for a session made
// without an owner (by hand, in tests), which keeps none.
template <typename T>
T* StateOf(const VaultSession& session) {
  return session.state ? &session.state->Get<T>() : nullptr;
}

// A new owner for the vault whose database is `db` (null for none), known
// to ForEachVaultState for as long as it lives.
std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db);

// Calls fn on every owner alive in this process: the open vault's, those of
// closed vaults whose last holders are still running, and those tests make.
// For the calls that drop one feature's state everywhere (tests, mostly).
// fn runs under no lock; it may not make an owner.
void ForEachVaultState(const std::function<void(VaultState&)>& fn);

// The owner of the open vault; null when none is open. Written only by the
// vault open and close (InitVault, CloseVault, under the vault switch lock)
// and by tests that make a vault current without opening it; guarded by a
// lock of its own, held only to copy or swap the pointer.
std::shared_ptr<VaultState> CurrentVaultState();
void SetCurrentVaultState(std::shared_ptr<VaultState> state);
// Clears it and returns what it held.
std::shared_ptr<VaultState> TakeCurrentVaultState();

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_STATE_H_
