// The sample vaults as the user meets them: the first run that opens one,
// the name a freshly laid down sample gets in the recent list, and the name
// a vault is shown under in a page's locale (the catalogue's, for a sample
// the user has not named). Laying the trees down is common/samplevault.h.
#ifndef QEL_SERVICE_VAULT_SAMPLE_SEED_H_
#define QEL_SERVICE_VAULT_SAMPLE_SEED_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/samplevault.h"

namespace qel {

// Names the sample of `locale` ("Sample Vault", "示例仓库") in the recent
// list when this call's ensure laid it down or the user never named it.
Error NameSampleVault(const EnsuredSample& sample, std::string_view locale);
// The first-run path: ensure, name it in the recent list, record its use.
Result<std::string> FirstRunSampleVaultForLocale(std::string_view locale, const FileTree& tree);
// The name under which a vault is shown in `locale`.
std::string VaultLocalizedDisplayName(std::string_view root, std::string_view locale);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_SAMPLE_SEED_H_
