/*
 * Prepares the sample vault at first start and picks the name a vault is shown under: the stored
 * sample names and a bare folder name both count as "not named by the user", which hands the
 * choice to the catalogue.
 */
#include "service/vault/sample_seed.h"

#include "common/locale.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/recent_vaults.h"
#include "localize/catalog.h"

namespace qel {

namespace {

constexpr std::string_view kNameZh = "示例仓库";
constexpr std::string_view kNameEn = "Sample Vault";

// Shown names of an unnamed sample vault, by folder and page locale.
std::string SampleShownName(std::string_view sample_locale, std::string_view page_locale) {
  return catalog::Value(sample_locale == kLocaleEn ? "vault.englishSample" : "vault.chineseSample", page_locale);
}

}  // namespace

Error NameSampleVault(const EnsuredSample& sample, std::string_view locale) {
  // A reused folder whose shown name differs from its folder name keeps that name.
  if (!sample.seeded && VaultDisplayName(sample.root) != BaseName(sample.root)) return Error();
  return SetVaultName(sample.root, locale == kLocaleEn ? kNameEn : kNameZh);
}

Result<std::string> FirstRunSampleVaultForLocale(std::string_view locale, const FileTree& tree) {
  Result<EnsuredSample> ensured = EnsureSampleVaultForLocale(locale, tree);
  if (!ensured.ok()) return ensured.error();
  const std::string& root = ensured->root;
  if (!ensured->seeded) QLOG("[sample-vault] first run: reusing existing %s", root);
  // A naming failure is logged and nothing more, so the vault is still recorded and returned.
  if (Error err = NameSampleVault(*ensured, locale)) QLOG("[sample-vault] failed to name %s: %v", root, err);
  RecordVaultUse(root);
  return root;
}

std::string VaultLocalizedDisplayName(std::string_view root, std::string_view locale) {
  std::string name = VaultDisplayName(root);
  if (name != BaseName(root) && name != kNameZh && name != kNameEn) return name;
  // An ordinary vault the user called "Sample Vault" has no sample locale and keeps that name.
  std::string sample = SampleVaultLocale(root);
  if (!sample.empty()) return SampleShownName(sample, locale);
  return name;
}

}  // namespace qel
