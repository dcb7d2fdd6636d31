/*
 * Turns the name a model gives into a relative library name, or into an error the tool can hand
 * back. The public checks differ only in the library they name and in whether the file must be
 * absent or present; checkLibraryName does the work for them. The disk is looked at but not
 * changed, so an answer holds for the moment of the call.
 */
#include "service/assistant/library_names.h"

#include <sys/stat.h>

#include "common/fileio.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/assets/asset.h"

namespace qel {

namespace {

enum class NameMust { kBeFree, kExist };

// One library's folder, kind and messages. taken_id is used with kBeFree only, missing_id with
// kExist only.
struct LibraryName {
  const AssetKind& kind;
  std::string_view prefix;  // the library folder as a model may write it
  std::string_view taken_id;
  std::string_view missing_id;
};

Result<std::string> checkLibraryName(const VaultSession& session, const LibraryName& lib, std::string_view given,
                                     NameMust must) {
  std::string name(utf8::TrimSpace(given));
  // Slashes are unified first, so the trimming and the prefix test below see one spelling:
  // "personal\mindmap\x.smm.json" ends as "x".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = name;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.starts_with(lib.prefix)) rest.remove_prefix(lib.prefix.size());
  if (rest.ends_with(lib.kind.ext)) rest.remove_suffix(lib.kind.ext.size());
  Result<std::string> rel = AssetRel(lib.kind, rest);
  if (!rel.ok()) return catalog::Errorf("service.error.invalid_name_q_w_aa522c", std::string(given), rel.error());
  static const VaultPaths kNoVault;  // AssetFilePath refuses its empty roots
  Result<std::string> file = AssetFilePath(session.vault ? session.vault->paths : kNoVault, lib.kind, *rel);
  if (!file.ok()) return file.error();
  // lstat does not follow links, so a link without a target also takes the name, as does a folder.
  struct stat st;
  const bool exists = CurrentFileSystem().lstat(*file, &st) == 0;
  if (must == NameMust::kBeFree && exists) return catalog::Errorf(lib.taken_id, *rel);
  if (must == NameMust::kExist && !exists) return catalog::Errorf(lib.missing_id, *rel);
  return rel;
}

const LibraryName kMindmaps{kMindmapKind, "personal/mindmap/",
                            "service.error.a_mind_map_named_s_already_exists_choose_another_d79d4d",
                            "service.error.could_not_find_the_mind_map_s_check_its_name_or_a578e4"};
// Whiteboards are checked with kBeFree only, so the missing message stays empty.
const LibraryName kWhiteboards{kWhiteboardKind, "personal/whiteboard/",
                               "service.error.a_whiteboard_named_s_already_exists_choose_anoth_c0b19d", ""};

}  // namespace

Result<std::string> validateNewMindmapPath(const VaultSession& session, std::string_view name) {
  return checkLibraryName(session, kMindmaps, name, NameMust::kBeFree);
}

Result<std::string> validateExistingMindmapPath(const VaultSession& session, std::string_view name) {
  return checkLibraryName(session, kMindmaps, name, NameMust::kExist);
}

Result<std::string> validateNewWhiteboardPath(const VaultSession& session, std::string_view name) {
  return checkLibraryName(session, kWhiteboards, name, NameMust::kBeFree);
}

}  // namespace qel
