/*
 * Opens a vault attachment in the desktop's default application and starts outside programs
 * without waiting for them. OpenAttachment reduces the href to a relative path, has it checked
 * against the attachments folder, tests what lies there and hands the full path to StartDetached.
 * Nothing is started until those tests have passed. A later failure of the program reaches a
 * caller through on_exit alone.
 */
#include "service/documents/openfile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "localize/catalog.h"
#include "service/documents/attachment_exts.h"
#include "service/documents/docpath.h"

extern char** environ;

namespace qel {

namespace {

// The image types attachments are stored as (".jpeg" from older vaults).
constexpr std::array<std::string_view, 6> kImageExts = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};

// Keeps the text from the last dot on, in lower case: "a b.PNG" gives ".png", a name without a dot
// gives "".
std::string LowerExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // tolower is undefined for negative values, which bytes of UTF-8 names have where char is
  // signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool OpenableExt(std::string_view name) {
  const std::string ext = LowerExt(name);
  return std::find(kImageExts.begin(), kImageExts.end(), ext) != kImageExts.end() || IsAllowedAttachmentExt(ext);
}

}  // namespace

Error StartDetached(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
  if (argv.empty()) return Error::New("start: no program");
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn call; the list has to end in a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number and need not set errno, so rc is what gets reported.
  if (rc != 0) return ErrnoError("start " + argv[0], rc);
  // The lambda owns pid and on_exit, since this frame may be gone while the thread still waits.
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // status is waitpid's raw word: on Linux exit code 1 arrives as 256, to be read with WIFEXITED
    // and WEXITSTATUS.
    if (on_exit) on_exit(status);
  }).detach();
  return Error();
}

Error OpenAttachment(const VaultSession& session, std::string_view href) {
  std::string_view ref = href;
  if (ref.starts_with("/attachments/")) ref.remove_prefix(13);
  if (ref.starts_with("attachments/")) ref.remove_prefix(12);
  Result<std::string> rel = SafeRelPath(ref);
  if (!rel.ok()) return rel.error();
  const std::string& dir = session.vault->paths.AttachmentsDir;
  if (dir.empty()) return catalog::NewError("service.error.no_repository_opened_yet_b9a4f8");
  const VaultPaths& paths = session.vault->paths;
  Result<VaultPath> checked =
      CheckVaultPath(session, vaultRelOf(paths, JoinPath(dir, *rel)), vaultRelOf(paths, dir), href);
  if (!checked.ok()) return checked.error();
  const std::string& full = checked->full;
  const struct stat& st = checked->st;
  // An existing file has type bits in its mode, so 0 marks a missing one. Tested first, or it
  // would be reported as a refused type.
  if (st.st_mode == 0) return catalog::Errorf("service.error.annexes_do_not_exist_s_5443fd", *rel);
  // Only plain data files of the attachment types, never a link, a folder
  // or anything executable.
  const bool safe = S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0 && OpenableExt(*rel);
  // Mode 0644 shares no bit with 0111 and passes; 0755 shares three and is refused whatever its
  // extension.
  if (!safe) {
    return catalog::NewError("service.error.direct_opening_of_this_type_of_file_is_not_suppo_785592");
  }
  if (Error err = StartDetached({"xdg-open", full})) {
    QLOG("[openfile] launch failed: cmd=%s err=%v", "xdg-open", err);
    return catalog::Errorf("service.error.failed_to_open_file_w_1dbce1", err);
  }
  QLOG("[openfile] opened: cmd=%s", "xdg-open");
  return Error();
}

}  // namespace qel
