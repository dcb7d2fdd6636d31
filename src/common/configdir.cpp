/*
 * Works out the configuration folder, the log folder and the project root. The lookups take a
 * ConfigEnv, so the same code runs on the real process or on values a test supplies;
 * GlobalConfigDir and LogDir build a fresh one on each call. Candidates are tried in a fixed
 * order, and one that is unset, empty or relative falls through to the next. Only the
 * configuration lookup ends in the temporary folder, where EnsurePrivateDir must succeed before
 * the path is handed out; the log lookup ends at the project root.
 */
#include "common/configdir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/logger.h"

namespace qel {

namespace {

bool IsAbsolute(const std::optional<std::string>& p) { return p.has_value() && !p->empty() && (*p)[0] == '/'; }

// Joins two path parts with one separator; trailing separators of `base`
// are dropped (but the root stays "/").
std::string Join(std::string base, std::string_view name) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root already ends in a separator, so "/" and "qel" give "/qel", not "//qel".
  if (base.empty() || base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

// $HOME when absolute, else the password database entry.
std::optional<std::string> HomeDir(const ConfigEnv& env) {
  std::optional<std::string> home = env.getenv("HOME");
  if (IsAbsolute(home)) return home;
  if (env.passwd_home) {
    std::optional<std::string> pw = env.passwd_home();
    if (IsAbsolute(pw)) return pw;
  }
  return std::nullopt;
}

std::string TempDir(const ConfigEnv& env) {
  std::optional<std::string> tmp = env.getenv("TMPDIR");
  if (IsAbsolute(tmp)) return *tmp;
  return "/tmp";
}

Error ErrnoPathError(std::string_view what, const std::string& path, int err) {
  return Errorf("%s %s: %s", what, path, std::strerror(err));
}

}  // namespace

ConfigEnv ProcessConfigEnv() {
  ConfigEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.uid = ::getuid();
  env.passwd_home = [uid = env.uid]() -> std::optional<std::string> {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no fixed limit, hence the default size.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
      struct passwd pw;
      struct passwd* found = nullptr;
      int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      // Too small a buffer is doubled until it reaches 1 MiB; 16384 bytes get there in six steps.
      // ERANGE after that counts as a failed lookup.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
      // pw_dir points into buf, so the path is copied before the buffer goes away.
      return std::string(found->pw_dir);
    }
  };
  env.project_root = [] { return ProjectRoot(); };
  return env;
}

Error EnsurePrivateDir(const std::string& dir, uid_t uid) {
  // An existing name is no failure here; it has to pass the same checks below as a new folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoPathError("create", dir, errno);
  }
  // Whether we just made it or it was there, inspect what the name now
  // refers to through a descriptor that cannot follow a symlink, so the
  // checks and the chmod apply to the same object.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept now because the lstat below may overwrite errno. That call only picks a clearer
    // message; the folder is refused whatever it finds.
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Errorf("refusing %s: it is a symlink", dir);
      if (!S_ISDIR(st.st_mode)) return Errorf("refusing %s: not a directory", dir);
    }
    return ErrnoPathError("open", dir, err);
  }
  // Stays empty on success, which callers test as false; each failed check fills it, and all paths
  // reach the close.
  Error result;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result = ErrnoPathError("stat", dir, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    result = Errorf("refusing %s: not a directory", dir);
  } else if (st.st_uid != uid) {
    // The owner is checked before the mode, so a folder of another user is refused without its
    // permissions being touched.
    result =
        Errorf("refusing %s: owned by uid %d, not %d", dir, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(uid));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is
    // also reset to exactly 0700.
    result = ErrnoPathError("chmod", dir, errno);
  }
  ::close(fd);
  return result;
}

Result<std::string> GlobalConfigDirFor(const ConfigEnv& env) {
  std::optional<std::string> qel_home = env.getenv("QEL_CONFIG_HOME");
  if (IsAbsolute(qel_home)) return Join(*qel_home, "qel");

  std::optional<std::string> xdg = env.getenv("XDG_CONFIG_HOME");
  if (IsAbsolute(xdg)) return Join(*xdg, "qel");
  if (std::optional<std::string> home = HomeDir(env)) {
    return Join(Join(*home, ".config"), "qel");
  }

  // No home folder: a folder of our own in the shared temporary folder.
  Error why = Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  // The uid in the name keeps users of one shared temporary folder apart: uid 1234 gets
  // "/tmp/qel-1234".
  std::string tmp = Join(TempDir(env), "qel-" + std::to_string(env.uid));
  QLOG("common: user config dir unavailable (%v); using %s for global config", why, tmp);
  if (Error err = EnsurePrivateDir(tmp, env.uid)) {
    QLOG("common: cannot use %s for global config: %v", tmp, err);
    return Errorf("global config dir: %w", err);
  }
  // Only the parent has been created; the "qel" folder inside it may not exist yet.
  return Join(tmp, "qel");
}

std::string LogDirFor(const ConfigEnv& env) {
  std::optional<std::string> qel_home = env.getenv("QEL_CONFIG_HOME");
  if (IsAbsolute(qel_home)) return Join(Join(*qel_home, "qel"), "logs");

  std::optional<std::string> xdg = env.getenv("XDG_CACHE_HOME");
  if (IsAbsolute(xdg)) return Join(Join(*xdg, "qel"), "logs");
  if (std::optional<std::string> home = HomeDir(env)) {
    return Join(Join(Join(*home, ".cache"), "qel"), "logs");
  }
  return Join(env.project_root ? env.project_root() : std::string("."), "logs");
}

std::string ProjectRootFor(const std::string& cwd) {
  std::string dir = cwd;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  // The whole last component must match: "/home/u/qel/src" gives "/home/u/qel", but
  // "/home/u/mysrc" stays. The two cases below keep a bare "src" or "/src" from giving an empty
  // path.
  if (last != "src") return dir;
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string GlobalConfigDir() {
  Result<std::string> dir = GlobalConfigDirFor(ProcessConfigEnv());
  // The reason has already been logged by GlobalConfigDirFor, so only the empty string is passed
  // on.
  return dir.ok() ? *dir : std::string();
}

std::string LogDir() { return LogDirFor(ProcessConfigEnv()); }

std::string ProjectRoot() {
  // Fixed at first use: later chdir() calls do not move the project.
  static const std::string root = [] {
    std::vector<char> buf(4096);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return ProjectRootFor(buf.data());
      // The buffer doubles from 4096 up to 64 KiB while the path does not fit; any other error
      // settles for "." at once.
      if (errno != ERANGE || buf.size() >= (1u << 16)) return std::string(".");
      buf.resize(buf.size() * 2);
    }
  }();
  return root;
}

}  // namespace qel
