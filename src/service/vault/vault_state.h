// The owner of one open vault, from its open to its close: the handle of
// its database, the lock file that keeps other processes out of it, the
// caches and locks its features keep for it, and its pending background
// work. InitVault makes it once the lock is taken and the database open,
// and every session of the vault carries it (VaultSession::state);
// CloseVault closes it, which stops the work, closes the database and lets
// go of the lock. The object is destroyed when the last holder lets go (a
// request or job still running on the closed vault), so nothing one vault
// kept can be seen by the next, and nothing needs to be remembered to be
// reset. Tests make one of their own (service/vault/test_vault.h), as they
// would open a vault.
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
class VaultLock;

class VaultState {
  struct Key {};  // only NewVaultState makes an owner

 public:
  VaultState(Key, std::shared_ptr<Database> db, std::unique_ptr<VaultLock> lock);
  // Destroys the slots, the last made first.
  ~VaultState();
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  // The database handle the open made (Close closes it; the object stays
  // valid for its holders, and every call on it then fails softly with
  // ErrVaultNotOpen).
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
  // through PostDelayed, calls OnVaultClose of every slot that has one, the
  // last made first, then closes the database (waiting for the call in
  // progress) and lets go of the vault lock. Later calls do nothing.
  void Close();
  bool closed() const;

 private:
  friend std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db, std::unique_ptr<VaultLock> lock);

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
  std::unique_ptr<VaultLock> lock_;  // null once let go, and for owners made without one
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

// A new owner for the vault whose database is `db` and whose lock is
// `lock` (the vault open's); without a lock for the owners tests make, and
// `db` may be null for a test that needs none.
std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db, std::unique_ptr<VaultLock> lock);
std::shared_ptr<VaultState> NewVaultState(std::shared_ptr<Database> db);

// The owner of the open vault; null when none is open. This pointer is the
// one thing of a vault the process as a whole holds, because the vault
// switch needs one place that names the open vault: CurrentSession reads it,
// and only the vault open and close (InitVault, CloseVault, which the vault
// switch lock serialises) swap it, besides tests that make a vault current
// without opening it. A lock of its own guards it, held only to copy or
// swap the pointer.
std::shared_ptr<VaultState> CurrentVaultState();
void SetCurrentVaultState(std::shared_ptr<VaultState> state);
// Clears it and returns what it held.
std::shared_ptr<VaultState> TakeCurrentVaultState();

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_STATE_H_
