// The two sample vaults carried in the executable, laid down in the global
// configuration folder on first run (or when their folder has vanished).
// How a sample is named and shown: service/vault/sample_seed.h.
#ifndef QEL_COMMON_SAMPLEVAULT_H_
#define QEL_COMMON_SAMPLEVAULT_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_tree.h"

namespace qel {

// "no sample vault is bundled with this build"
extern const Error ErrNoSampleVault;

// <global config>/sample_vault (zh-CN) and <global config>/sample_vault_en.
std::string SampleVaultRootForLocale(std::string_view locale);
// "zh-CN" or "en-US" when root is exactly one of the two sample folders.
std::string SampleVaultLocale(std::string_view root);

struct EnsuredSample {
  std::string root;
  bool seeded = false;  // laid down by this call
};
// Lays the sample of `locale` down from `tree` unless its folder exists.
Result<EnsuredSample> EnsureSampleVaultForLocale(std::string_view locale, const FileTree& tree);

// Entries never copied from a sample tree ("\" read as "/").
bool SkipSampleEntry(std::string_view rel);
// Copies every file of the tree below `target` but the skipped entries;
// returns the number of files copied.
Result<int> CopySampleTree(const FileTree& tree, const std::string& target);

}  // namespace qel

#endif  // QEL_COMMON_SAMPLEVAULT_H_
