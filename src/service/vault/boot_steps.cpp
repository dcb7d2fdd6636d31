// Entries of the open path whose features have not landed yet. Each moves to
// its feature's own file when that feature is built.
#include "service/vault/boot_steps.h"

namespace qel {

void StartMonthlyReport() {}

}  // namespace qel
