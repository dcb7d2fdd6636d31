/*
 * Derives a vault's folders and token from its root text and holds the current vault for the whole
 * process. SetupVault builds a new snapshot and swaps it in under the lock; readers get a shared
 * pointer from CurrentVault and may keep it across later switches. Two separate accessor calls can
 * fall on either side of a switch, so code that needs matching values should take one snapshot and
 * read them all from it.
 */
#include "common/vault_paths.h"

#include <openssl/sha.h>

#include <mutex>

#include "common/configdir.h"
#include "common/fileio.h"
#include "common/pathutil.h"

namespace qel {

namespace {

// The published snapshot. Written only by SetupVault, under g_vault_mu; read
// by every thread through CurrentVault(), which copies the pointer under the
// same lock. The generation is part of the snapshot, so no reader can see a
// new generation with old paths.
std::mutex g_vault_mu;
// Call only with g_vault_mu held, as the reference gives direct access to the shared pointer. It
// starts with an empty snapshot of generation 0, so readers get a non-null pointer even before the
// first SetupVault, and it is never freed, so it outlasts static destructors.
std::shared_ptr<const VaultSnapshot>& Published() {
  static auto* snap = new std::shared_ptr<const VaultSnapshot>(std::make_shared<VaultSnapshot>());
  return *snap;
}

std::string Join(const std::string& base, std::string_view name) {
  return base.empty() ? std::string() : JoinPath(base, name);
}

}  // namespace

bool HoldsVaultData(const std::string& dir) { return IsDir(dir + "/.qel"); }

VaultPaths DeriveVaultPaths(std::string_view root) {
  VaultPaths p;
  if (root.empty()) return p;
  p.VaultRoot = std::string(root);
  p.DatabaseDir = JoinPath(root, ".qel");
  p.DocumentDir = std::string(root);
  // Order matters from here on: PersonalDir must be set before the folders joined to it, and
  // AttachmentsDir before AttachmentFilesDir.
  p.PersonalDir = JoinPath(p.DocumentDir, "personal");
  p.PostDir = JoinPath(p.PersonalDir, "post");
  p.AttachmentsDir = JoinPath(p.PersonalDir, "attachments");
  p.AttachmentFilesDir = JoinPath(p.AttachmentsDir, "files");
  p.SystemDir = JoinPath(p.DocumentDir, "system");
  p.WhiteboardDir = JoinPath(p.PersonalDir, "whiteboard");
  p.MindmapDir = JoinPath(p.PersonalDir, "mindmap");
  p.SheetDir = JoinPath(p.PersonalDir, "sheet");
  p.ChatDir = JoinPath(p.PersonalDir, "chat");
  p.TrashDir = JoinPath(p.DocumentDir, ".trash");
  p.VersionsDir = JoinPath(p.DocumentDir, ".versions");
  return p;
}

std::string VaultTokenFor(std::string_view root) {
  if (root.empty()) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // High half of the byte first: 0xBA gives 'b' (11), then 'a' (10).
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

void SetupVault(std::string_view root) {
  auto next = std::make_shared<VaultSnapshot>();
  next->paths = DeriveVaultPaths(root);
  next->token = VaultTokenFor(root);
  std::lock_guard<std::mutex> lock(g_vault_mu);
  // The old generation is read and the new snapshot published under one lock, so two concurrent
  // calls cannot end up with the same number. Paths and token are worked out before it, which
  // keeps the locked part short.
  next->generation = Published()->generation + 1;
  Published() = std::move(next);
}

std::shared_ptr<const VaultSnapshot> CurrentVault() {
  std::lock_guard<std::mutex> lock(g_vault_mu);
  return Published();
}

uint64_t VaultGeneration() { return CurrentVault()->generation; }
// Returned as a copy, because the snapshot may lose its last owner when this call ends.
std::string VaultRoot() { return CurrentVault()->paths.VaultRoot; }
std::string VaultToken() { return CurrentVault()->token; }

std::string AIConfigPath() { return Join(GlobalConfigDir(), "ai_config.yml"); }
std::string UIConfigPath() { return Join(GlobalConfigDir(), "ui_config.yml"); }
std::string RecentVaultsPath() { return Join(GlobalConfigDir(), "vaults.json"); }

// The temporary snapshot lives until Join returns, so the reference to DatabaseDir holds even if
// another thread switches vaults meanwhile.
std::string VaultAIConfigPath() { return Join(CurrentVault()->paths.DatabaseDir, "ai_config.yml"); }
std::string VaultUIConfigPath() { return Join(CurrentVault()->paths.DatabaseDir, "ui_config.yml"); }
std::string StickyDir(const VaultPaths& paths) { return Join(paths.PersonalDir, "sticky"); }
std::string LegacyStickyDir(const VaultPaths& paths) { return Join(paths.PersonalDir, "便签"); }
std::string StickyPath(const VaultPaths& paths) { return Join(paths.PersonalDir, "便签.md"); }

}  // namespace qel
