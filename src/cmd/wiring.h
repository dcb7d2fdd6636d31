// The start-up wiring of the service wings: the interfaces through which a
// lower wing calls the ones above it are filled here, the one place that
// knows every wing (service/vault/boot_steps.h for the work a vault open
// runs, service/ai/hooks.h and service/documents/hooks.h).
#ifndef QEL_CMD_WIRING_H_
#define QEL_CMD_WIRING_H_

namespace qel {

// Installs them all. Every entry calls it once at start, before any vault
// opens or any request comes: the executable's (Execute, cmd/root.h), the
// unit tests' (src/main_test.cpp) and the benchmarks that open vaults.
// Calling it again installs the same calls again.
void WireServices();

}  // namespace qel

#endif  // QEL_CMD_WIRING_H_
