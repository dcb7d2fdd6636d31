// Opening the current vault: folders, lock, database, open-time migrations
// and the boot pipeline.
#ifndef QEL_SERVICE_VAULT_VAULT_H_
#define QEL_SERVICE_VAULT_VAULT_H_

#include <functional>
#include <string_view>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// Opens the vault SetupVault has just made current. Returns once the boot
// pipeline is started. After an error the caller must close the vault: the
// folders, lock and database already taken are not undone here.
Error InitVault();

// Cancels the running boot pipeline and waits for it, at most 5 seconds.
void WaitForBootPipeline();

// Runs one named step of a pipeline unless the pipeline was cancelled or the
// vault changed since it started.
void BootStep(const BootJob& job, std::string_view name, const std::function<void()>& step);

// The pipeline's entries, in order: those the command layer installed
// (service/vault/boot_steps.h); replaceable by tests to observe them.
using BootPipelineFn = std::function<void(const BootJob& job)>;
void SetBootPipelineForTest(BootPipelineFn fn);  // null restores the real one
void RunBootPipeline(const BootJob& job);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_H_
