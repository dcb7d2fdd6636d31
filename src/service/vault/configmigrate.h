// Seeding the global configuration from a vault's legacy copies at every
// vault open (MigrateConfigToGlobal): the global
// ai_config.yml is kept in the sealed form, a missing one is seeded from the
// vault's .qel/ai_config.yml (never with keys this device cannot open), and
// the global ui_config.yml gets the vault file's appearance when it has none.
// Each failure is logged and ends only its own step.
#ifndef QEL_SERVICE_VAULT_CONFIGMIGRATE_H_
#define QEL_SERVICE_VAULT_CONFIGMIGRATE_H_

#include <string>

#include "common/error.h"

namespace qel {

// True when `path` can be inspected; false without error when it does not
// exist; false with the error when inspecting failed otherwise.
Result<bool> fileExists(const std::string& path);

// The open-time seeding on the current vault; logs its own failures.
void MigrateConfigToGlobal();

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_CONFIGMIGRATE_H_
