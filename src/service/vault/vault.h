// Opening the current vault: folders, lock, database, open-time migrations
// and the boot pipeline.
#ifndef QEL_SERVICE_VAULT_VAULT_H_
#define QEL_SERVICE_VAULT_VAULT_H_

#include <functional>
#include <string_view>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

class VaultState;

// Opens the vault SetupVault has just made current: takes its lock, opens
// its database and gives both to a new owner (service/vault/vault_state.h),
// which becomes the current one. Returns once the boot pipeline is started.
// A failed open lets go of the lock and the database it took (the folders
// it made stay); the caller then closes the vault it made current.
Error InitVault();

// Cancels the boot pipeline of the vault `state` owns and waits for it, at
// most 5 seconds (the vault close does, before it closes the owner).
void WaitForBootPipeline(const VaultState& state);

// Runs one named step of a pipeline unless the pipeline was cancelled or the
// vault changed since it started.
void BootStep(const BootJob& job, std::string_view name, const std::function<void()>& step);

// The pipeline's entries, in order: those the command layer installed
// (service/vault/boot_steps.h); replaceable by tests to observe them.
using BootPipelineFn = std::function<void(const BootJob& job)>;
void RunBootPipeline(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_H_
