#include "service/documents/migrate_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/tree_walk.h"
#include "service/documents/attachment.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/vault/statefile.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldPrefix = "/images/";
constexpr char kMapFileName[] = ".qel-image-map.json";

// ASCII characters that continue a path or a file name: an address next to
// one of them is part of something longer. Other bytes (CJK punctuation
// right after a link, say) end it.
bool PathChar(unsigned char c) {
  return (c < 0x80 && std::isalnum(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~' || c == '%';
}

ImageAddressMap LoadMap(const std::string& path) {
  ImageAddressMap map;
  nlohmann::json doc;
  if (Error err = readJSONFile(path, &doc)) {
    if (!IsError(err, kErrNotExist)) QLOG("[migrate] read %s failed: %v", path, err);
    return map;
  }
  if (!doc.is_object()) return map;
  // The file lies in the vault: only pairs of the two address forms count.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string to = it.value().get<std::string>();
    if (!it.key().starts_with(kOldPrefix) || !to.starts_with("/attachments/") || !SafeRelPath(to.substr(1)).ok()) {
      continue;
    }
    map[it.key()] = to;
  }
  return map;
}

Error SaveMap(const std::string& path, const ImageAddressMap& map) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [from, to] : map) doc[from] = to;
  return writeJSONFileAtomic(path, doc);
}

// The files of a tree (relative paths with "/"), walked without following
// links; folders and names beginning with "." are passed over when `skip_hidden`.
std::vector<std::string> WalkFiles(const std::string& root, bool skip_hidden, int* errors) {
  std::vector<std::string> files;
  WalkOptions options;
  options.skip_hidden = skip_hidden;
  Error err = WalkTree(root, options, [&](const WalkEntry& e) {
    if (e.type != DT_DIR) files.push_back(e.rel);
    return WalkNext::kGoOn;
  });
  if (err) ++*errors;
  return files;
}

}  // namespace

std::string ReplaceImageAddresses(std::string_view text, const ImageAddressMap& map) {
  std::set<size_t, std::greater<>> lengths;
  for (const auto& [from, to] : map) lengths.insert(from.size());
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(kOldPrefix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    const bool starts = at == 0 || !PathChar(static_cast<unsigned char>(text[at - 1]));
    const std::string* replacement = nullptr;
    size_t matched = 0;
    if (starts) {
      for (size_t len : lengths) {
        if (at + len > text.size()) continue;
        auto hit = map.find(std::string(text.substr(at, len)));
        if (hit == map.end()) continue;
        const size_t end = at + len;
        // "a.png" must not match the start of "a.png.bak" or "a.pngx".
        if (end < text.size() && PathChar(static_cast<unsigned char>(text[end]))) continue;
        replacement = &hit->second;
        matched = len;
        break;
      }
    }
    if (replacement != nullptr) {
      out += *replacement;
      pos = at + matched;
    } else {
      out.append(kOldPrefix);
      pos = at + kOldPrefix.size();
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string uniqueDestName(const std::string& folder, const std::string& base, const std::string& ext,
                           const std::set<std::string>* taken) {
  for (int i = 0; i <= 10000; ++i) {
    std::string name = UniqueCandidateName(base, i, ext);
    const std::string full = JoinPath(folder, name);
    if (taken != nullptr && taken->count(full) > 0) continue;
    struct stat st;
    if (CurrentFileSystem().lstat(full, &st) == -ENOENT) return name;
  }
  return "";
}

int rewriteImageRefsInDocs(const VaultSession& session, const ImageAddressMap& map, bool* failed) {
  if (map.empty()) return 0;
  const VaultPaths& paths = session.vault->paths;
  int saved = 0;
  for (const std::string* dir : {&paths.PostDir, &paths.SystemDir}) {
    int walk_errors = 0;
    // Hidden files and folders are never saved by the document save, so
    // they are not looked at.
    for (const std::string& rel_in_dir : WalkFiles(*dir, /*skip_hidden=*/true, &walk_errors)) {
      if (!rel_in_dir.ends_with(".md")) continue;
      const std::string full = JoinPath(*dir, rel_in_dir);
      Result<std::string> text = ReadFile(full);
      if (!text.ok() || text->find(kOldPrefix) == std::string::npos) continue;
      std::string updated = ReplaceImageAddresses(*text, map);
      if (updated == *text) continue;
      const std::string rel = fs::path(full).lexically_relative(paths.VaultRoot).generic_string();
      if (Error err = SaveDoc(session, rel, updated)) {
        QLOG("[migrate] rewrite doc %s failed: %v", rel, err);
        *failed = true;
        continue;
      }
      ++saved;
    }
  }
  return saved;
}

void MigrateLegacyImages() {
  VaultSession session = CurrentSession();
  const VaultPaths& paths = session.vault->paths;
  if (paths.PersonalDir.empty()) return;
  const std::string old_dir = JoinPath(paths.PersonalDir, "images");
  struct stat st;
  if (CurrentFileSystem().lstat(old_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;

  const std::string map_path = JoinPath(old_dir, kMapFileName);
  // Pairs of earlier runs whose images reached their new place.
  ImageAddressMap map = LoadMap(map_path);
  for (auto it = map.begin(); it != map.end();) {
    const std::string target = JoinPath(paths.PersonalDir, it->second.substr(1));
    it = FileExists(target) ? std::next(it) : map.erase(it);
  }

  // Plan every move first and keep the plan beside the images before any
  // file moves, so no later failure can lose the address of a moved image.
  struct Move {
    std::string from, to, old_addr, new_addr;
  };
  std::vector<Move> plan;
  int moved = 0, failed = 0;
  int walk_errors = 0;
  std::set<std::string> planned;  // target paths taken by this plan
  for (const std::string& rel : WalkFiles(old_dir, /*skip_hidden=*/false, &walk_errors)) {
    if (rel == kMapFileName) continue;
    const std::string from = JoinPath(old_dir, rel);
    if (CurrentFileSystem().lstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
      ++failed;  // not a plain file: left where it is
      continue;
    }
    const std::string sub = DirName(rel) == "." ? "" : DirName(rel);
    const std::string folder = sub.empty() ? paths.AttachmentsDir : JoinPath(paths.AttachmentsDir, sub);
    if (Error err = EnsureDir(folder, 0755)) {
      QLOG("[migrate] mkdir %s failed: %v", folder, err);
      ++failed;
      continue;
    }
    const std::string name = BaseName(rel);
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    const std::string dest = uniqueDestName(folder, base, ext, &planned);
    if (dest.empty()) {
      QLOG("[migrate] move %s failed: %v", rel, Error::New("no free name"));
      ++failed;
      continue;
    }
    planned.insert(JoinPath(folder, dest));
    plan.push_back({from, JoinPath(folder, dest), std::string(kOldPrefix) + rel,
                    "/attachments/" + (sub.empty() ? "" : sub + "/") + dest});
  }
  failed += walk_errors;
  if (!plan.empty()) {
    ImageAddressMap with_plan = map;
    for (const Move& m : plan) with_plan[m.old_addr] = m.new_addr;
    if (Error err = SaveMap(map_path, with_plan)) {
      QLOG("[migrate] save address map failed: %v", err);
      failed += static_cast<int>(plan.size());
      plan.clear();
    }
  }
  for (const Move& m : plan) {
    // A name taken since the plan was made is never overwritten.
    if (Error err = RenameNoReplace(m.from, m.to)) {
      QLOG("[migrate] move %s failed: %v", m.old_addr.substr(kOldPrefix.size()), err);
      ++failed;
      continue;
    }
    map[m.old_addr] = m.new_addr;
    ++moved;
  }
  if (!plan.empty() && moved != static_cast<int>(plan.size())) {
    // Only the pairs that moved; a stale pair is dropped at the next load anyway.
    if (Error err = SaveMap(map_path, map)) QLOG("[migrate] save address map failed: %v", err);
  }

  bool rewrite_failed = false;
  const int docs = rewriteImageRefsInDocs(session, map, &rewrite_failed);
  int messages = 0;
  if (!map.empty()) {
    Result<int> changed = RewriteImageRefs(session, map);
    if (!changed.ok()) {
      QLOG("[migrate] rewrite chat messages failed: %v", changed.error());
      rewrite_failed = true;
    } else {
      messages = *changed;
    }
  }

  if (failed > 0) {
    QLOG("[migrate] %d image(s) could not be moved; keeping %s for a retry", failed, old_dir);
  } else if (rewrite_failed) {
    QLOG("[migrate] some links could not be rewritten; keeping %s for a retry", old_dir);
  } else {
    if (Error err = RemoveTree(old_dir)) QLOG("[migrate] remove %s failed: %v", old_dir, err);
  }
  QLOG("[migrate] legacy images → attachments: %d moved, %d failed, %d docs + %d messages rewritten", moved, failed,
       docs, messages);
}

}  // namespace qel
