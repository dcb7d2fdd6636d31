#include "common/locale.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/fileio.h"
#include "common/vault_paths.h"

namespace qel {

std::string NormalizeLocale(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.size() >= 2 && s.compare(0, 2, "en") == 0) return std::string(kLocaleEn);
  return std::string(kLocaleZh);
}

std::string SystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string_view value(v);
    if (value == "C" || value == "POSIX" || value.substr(0, 2) == "C.") continue;
    return NormalizeLocale(value);
  }
  // No registry on this platform: the locale variables are the only source.
  return std::string(kLocaleZh);
}

namespace {

// The preferences file is a few lines; anything far larger is not one.
constexpr size_t kMaxPreferencesSize = size_t{1} << 20;

std::string ReadSavedLocale(const std::string& path) {
  Result<std::string> text = ReadFile(path, kMaxPreferencesSize);
  if (!text.ok()) return {};
  try {
    YAML::Node doc = YAML::Load(*text);
    if (doc.IsMap() && doc["locale"] && doc["locale"].IsScalar()) return doc["locale"].as<std::string>();
  } catch (const std::exception&) {
    // Unparsable: no saved locale.
  }
  return {};
}

// What a file was when it was read: any rewrite since gives another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A file changed this recently may change again within the same tick of
// the file system's clock, unseen by its times: it is read every time. Its
// change time, unlike its modification time, cannot be set back.
constexpr int64_t kSettledNanos = 1'000'000'000;

// The locale last read from a settled preferences file, with what the file
// was then. Every request's reply asks for it, and parsing the file costs
// far more than looking at it.
struct SavedLocaleCache {
  std::mutex mu;
  std::string path;
  FileIdentity file;
  std::string locale;
};

SavedLocaleCache& Cache() {
  static auto* cache = new SavedLocaleCache;
  return *cache;
}

}  // namespace

// Read without the preferences lock: a read that meets the file mid-rewrite
// sees no locale.
std::string SavedLocale() {
  const std::string path = UIConfigPath();
  if (path.empty()) return {};
  struct stat st;
  const int looked = CurrentFileSystem().stat(path, &st);
  if (looked == -ENOENT) return {};  // nothing saved yet: the usual case
  if (looked != 0 || !S_ISREG(st.st_mode)) return ReadSavedLocale(path);
  const FileIdentity file{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  SavedLocaleCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.path == path && cache.file == file) return cache.locale;
  }
  std::string locale = ReadSavedLocale(path);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = Nanos(now) - std::max(file.mtime_ns, file.ctime_ns) >= kSettledNanos;
  std::lock_guard<std::mutex> lock(cache.mu);
  if (settled) {
    cache.path = path;
    cache.file = file;
    cache.locale = locale;
  } else {
    cache.path.clear();
  }
  return locale;
}

std::string InterfaceLocale() { return RequestLocale(""); }

std::string RequestLocale(std::string_view accept_language) {
  if (std::string saved = SavedLocale(); !saved.empty()) return NormalizeLocale(saved);
  if (!accept_language.empty()) return NormalizeLocale(accept_language);
  return SystemLocale();
}

}  // namespace qel
