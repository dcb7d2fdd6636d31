/*
 * Reads the note folders from disk into a sorted tree, writes that tree as JSON, and keeps each
 * folder's custom order in a file beside its entries. A scan lists a folder, descends into its
 * sub-folders, then sorts the nodes by the order file if there is one. SetDirOrder validates a
 * request before it stores a list, while the rename and move helpers read, edit and rewrite an
 * existing one. The scan tolerates a broken order file, but those helpers return the error and
 * leave the file as it is.
 */
#include "service/documents/orderfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/documents/docpath.h"
#include "service/vault/statefile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

// Vault-relative and without a trailing slash; both the lexical test and the CheckVaultPath call
// in SetDirOrder use it.
constexpr std::string_view kPostArea = "personal/post";

struct ListedEntry {
  std::string name;
  bool dir = false;
};

// The folders and regular files of `dir` in name order; symbolic links and
// other kinds are left out.
Result<std::vector<ListedEntry>> ListEntries(const std::string& dir) {
  std::vector<ListedEntry> out;
  WalkOptions one_level;
  // The order file's own name begins with a dot, so hidden entries have to be listed for ScanDirAt
  // to notice it.
  one_level.skip_hidden = false;
  Error err = WalkTree(dir, one_level, [&](const WalkEntry& e) {
    if (e.type == DT_DIR || e.type == DT_REG) out.push_back({e.name, e.type == DT_DIR});
    return WalkNext::kSkip;  // what a folder holds is listed by its own call
  });
  if (err) return err;
  return out;
}

std::string OrderFilePath(const VaultPaths& paths, std::string_view dir) {
  return JoinPath(JoinPath(paths.DocumentDir, dir), kDirOrderFileName);
}

// A missing file and a JSON null both read as an empty list. Anything else but an array of strings
// is an error as a whole, so no caller rewrites a file from half a list.
Result<std::vector<std::string>> ReadOrderAt(const std::string& file) {
  ojson value;
  if (Error err = readJSONFile(file, &value)) {
    if (IsError(err, kErrNotExist)) return std::vector<std::string>{};
    return err;
  }
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) {
    return Errorf("parse state file %s: %w", file, Error::New("not a list of names"));
  }
  std::vector<std::string> names;
  for (const ojson& v : value) {
    if (!v.is_string()) return Errorf("parse state file %s: %w", file, Error::New("not a list of names"));
    names.push_back(v.get<std::string>());
  }
  return names;
}

// `depth`: the folders `dir` is below the scanned folder; deeper than
// kMaxFolderDepth nothing is listed.
Result<std::vector<TreeNode>> ScanDirAt(const std::string& dir, const std::string& root, int depth = 0) {
  Result<std::vector<ListedEntry>> entries = ListEntries(dir);
  if (!entries.ok()) return entries.error();
  std::vector<TreeNode> nodes;
  bool has_order = false;
  for (const ListedEntry& e : *entries) {
    if (e.name == kDirOrderFileName) {
      // Noting the file during the listing spares a read attempt in folders without one. A folder
      // of that name does not count.
      has_order = !e.dir;
      continue;
    }
    if (e.name.starts_with('.')) continue;
    std::string full = dir + "/" + e.name;
    // With root "/v" and full "/v/personal/post/a.md" this cuts 3 characters and leaves
    // "personal/post/a.md". It holds because scanDir cleans both paths and dir lies at or below
    // root.
    std::string rel = full.size() > root.size() ? full.substr(root.size() + 1) : full;
    if (e.dir) {
      if (HoldsVaultData(full)) continue;  // another vault, not notes of this one
      // A folder past the limit is left out altogether, not shown empty; files at this level are
      // still listed.
      if (depth >= kMaxFolderDepth) continue;
      TreeNode node{e.name, std::move(rel), "dir", {}};
      Result<std::vector<TreeNode>> children = ScanDirAt(full, root, depth + 1);
      if (children.ok()) {
        node.Children = std::move(*children);
      } else {
        QLOG("dir: skip unreadable folder (%s): %v", full, children.error());
      }
      nodes.push_back(std::move(node));
    } else if (e.name.ends_with(".md")) {
      // The suffix test is case-sensitive, so "Plan.MD" is not shown.
      nodes.push_back(TreeNode{e.name, std::move(rel), "file", {}});
    }
  }
  std::vector<std::string> order;
  if (has_order) {
    Result<std::vector<std::string>> read = ReadOrderAt(JoinPath(dir, kDirOrderFileName));
    if (read.ok()) {
      order = std::move(*read);
    } else {
      // order stays empty here, so the folder falls back to the default sorting.
      QLOG("dir: read custom order failed (%s): %v", dir, read.error());
    }
  }
  sortTreeNodes(nodes, order);
  return nodes;
}

// The slash in the prefix keeps a sibling such as "personal/postcards" out. Expects a normalized
// path, as ".." is not resolved here.
bool InPostArea(std::string_view p) { return p == kPostArea || p.starts_with("personal/post/"); }

}  // namespace

// AppendTreeNodes writes the same object as text, so a key added, renamed or reordered here has to
// change there too.
ojson TreeNodeJSON(const TreeNode& node) {
  ojson out{{"name", node.Name}, {"path", node.Path}, {"type", node.Type}};
  if (!node.Children.empty()) {
    ojson children = ojson::array();
    for (const TreeNode& c : node.Children) children.push_back(TreeNodeJSON(c));
    out["children"] = std::move(children);
  }
  return out;
}

namespace {

void AppendTreeNodes(std::string& out, const std::vector<TreeNode>& nodes) {
  out.push_back('[');
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TreeNode& n = nodes[i];
    if (i > 0) out.push_back(',');
    out += "{\"name\":";
    AppendJSONString(out, n.Name);
    out += ",\"path\":";
    AppendJSONString(out, n.Path);
    out += ",\"type\":";
    AppendJSONString(out, n.Type);
    // Left out when empty, as in TreeNodeJSON, so that both forms stay equal byte for byte.
    if (!n.Children.empty()) {
      out += ",\"children\":";
      AppendTreeNodes(out, n.Children);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::string TreeJSONText(const std::vector<TreeNode>& nodes) {
  std::string out = "{\"tree\":";
  AppendTreeNodes(out, nodes);
  out.push_back('}');
  return out;
}

// ScanDirAt cuts paths by the length of root, so a trailing slash or "." part has to be gone
// before it starts.
Result<std::vector<TreeNode>> scanDir(const std::string& dir, const std::string& root) {
  return ScanDirAt(CleanPath(dir), CleanPath(root));
}

void sortTreeNodes(std::vector<TreeNode>& nodes, const std::vector<std::string>& order) {
  // The keys are views into order, which outlives this map.
  std::unordered_map<std::string_view, size_t> pos;
  // For ["a.md","b.md","a.md"] a.md ends at 2 and b.md at 1, so b.md comes first.
  for (size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;  // the last position counts
  std::stable_sort(nodes.begin(), nodes.end(), [&](const TreeNode& a, const TreeNode& b) {
    // Type decides before the list does, so a listed file never rises above an unlisted folder.
    if (a.Type != b.Type) return a.Type == "dir";
    auto pa = pos.find(a.Name);
    auto pb = pos.find(b.Name);
    const bool la = pa != pos.end(), lb = pb != pos.end();
    if (la && lb) return pa->second < pb->second;
    if (la != lb) return la;
    // std::string compares as unsigned bytes, without regard to locale: "Z" comes before "a".
    return a.Name < b.Name;
  });
}

// "personal\post\a" becomes "personal/post/a", and "personal/post/../x" becomes "personal/x",
// which InPostArea then refuses.
std::string normalizeSlashPath(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return CleanPath(slashed);
}

// Names are checked for form, not for existence or duplicates: sorting looks up the entries on
// disk, so a listed name without an entry has no effect.
Error SetDirOrder(const VaultSession& session, std::string_view dir, const std::vector<std::string>& names) {
  if (!session.vault || session.vault->paths.DocumentDir.empty()) return ErrVaultNotOpen();
  const std::string clean = normalizeSlashPath(dir);
  if (!InPostArea(clean)) return catalog::Errorf("service.error.only_items_under_s_can_be_sorted_ba0539", kPostArea);
  for (const std::string& name : names) {
    // A separator would make the name a path, while the list holds direct entries of one folder.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
      return catalog::Errorf("service.error.illegal_sub_name_q_5ec8df", name);
    }
  }
  // The order file is written in the folder the links lead to: it must be
  // one of the area.
  Result<VaultPath> checked = CheckVaultPath(session, clean, kPostArea, dir);
  if (!checked.ok()) return checked.error();
  return writeDirOrderFile(session.vault->paths, clean, names);
}

Result<std::vector<std::string>> readDirOrderFile(const VaultPaths& paths, std::string_view dir) {
  return ReadOrderAt(OrderFilePath(paths, dir));
}

Error writeDirOrderFile(const VaultPaths& paths, std::string_view dir, const std::vector<std::string>& names) {
  const std::string file = OrderFilePath(paths, dir);
  // An empty list and a missing file read the same, so deleting loses nothing.
  if (names.empty()) return RemoveFile(file);
  return writeJSONFileAtomic(file, ojson(names));
}

Error removeFromDirOrder(const VaultPaths& paths, std::string_view dir, std::string_view name) {
  Result<std::vector<std::string>> list = readDirOrderFile(paths, dir);
  if (!list.ok()) return list.error();
  if (list->empty()) return Error();
  const size_t before = list->size();
  // Erases each copy of the name. If the list becomes empty, the write below deletes the file.
  std::erase(*list, std::string(name));
  // An unchanged size means the name was not listed, and the file is not touched.
  if (list->size() == before) return Error();
  return writeDirOrderFile(paths, dir, *list);
}

Error renameInDirOrder(const VaultPaths& paths, std::string_view dir, std::string_view old_name,
                       std::string_view new_name) {
  Result<std::vector<std::string>> list = readDirOrderFile(paths, dir);
  if (!list.ok()) return list.error();
  bool changed = false;
  for (std::string& n : *list) {
    if (n == old_name) {
      // If new_name was listed already it now appears twice, and sorting takes the later position.
      n = std::string(new_name);
      changed = true;
    }
  }
  if (!changed) return Error();
  return writeDirOrderFile(paths, dir, *list);
}

}  // namespace qel
