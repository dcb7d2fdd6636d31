/*
 * Lets one desktop process reach another, either by asking the holder of a vault to raise its
 * window or by starting a new process for a vault. The focus request takes port and token from the
 * vault's contact file, sends one POST over loopback and counts only a 204 as success; the prefix
 * of an error tells which stage failed. For a launch, the path of the running executable is
 * resolved first and then spawned, and a detached thread collects the child's exit status.
 */
#include "cmd/desktop/instance.h"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/vaultlock.h"

extern char** environ;

namespace qel {

namespace {

// Limits the whole request, connecting included, so a holder that hangs cannot block the caller
// for longer.
constexpr long kFocusTimeoutMs = 2000;

struct FocusCurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Reporting the full size tells curl that the data was taken; a smaller count would abort the
// transfer. Without a callback curl would write the body to standard output.
size_t DiscardFocusBody(char*, size_t size, size_t n, void*) { return size * n; }

// The reply's status line without its line end ("HTTP/1.1 503 Service
// Unavailable"), kept from the header callback.
size_t KeepFocusStatusLine(char* data, size_t size, size_t n, void* user) {
  // curl calls this once per header line, with data that is not null-terminated. A later status
  // line replaces an earlier one, so the last is kept.
  auto* line = static_cast<std::string*>(user);
  const std::string_view header(data, size * n);
  if (header.starts_with("HTTP/")) {
    *line = std::string(header);
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  }
  return size * n;
}

// "503 Service Unavailable" from a status line, or the code alone.
std::string FocusStatusText(const std::string& line, long code) {
  // In "HTTP/1.1 503 Service Unavailable" the first space is at index 8, so the text from index 9
  // is returned.
  const size_t space = line.find(' ');
  if (space != std::string::npos && space + 1 < line.size()) return line.substr(space + 1);
  return std::to_string(code);
}

}  // namespace

Error FocusVaultWindow(const std::string& root) {
  Result<VaultLockAddr> addr = ReadVaultLockAddr(root);
  if (!addr.ok()) return Errorf("read sibling contact info: %w", addr.error());
  // Checked before the URL is built: 0 or 70000 in the file is reported as a malformed contact
  // file, not as a failed connection.
  if (addr->port < 1 || addr->port > 65535) {
    return Errorf("read sibling contact info: %w", Error::New("malformed vault lock contact file"));
  }
  // A static local is initialised once even when threads race, and curl's global set-up has to
  // come before the first handle.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  std::unique_ptr<CURL, FocusCurlDeleter> easy(curl_easy_init());
  if (!easy) return Errorf("contact sibling window: %w", Error::New("no HTTP client"));
  CURL* h = easy.get();
  // Escaped so that a character such as "&" or "+" in the token cannot change the meaning of the
  // query.
  char* escaped = curl_easy_escape(h, addr->token.data(), static_cast<int>(addr->token.size()));
  const std::string url = "http://127.0.0.1:" + std::to_string(addr->port) +
                          "/api/desktop/window/focus?token=" + (escaped != nullptr ? escaped : "");
  curl_free(escaped);
  std::string status_line;
  char errbuf[CURL_ERROR_SIZE] = {};
  // An empty body without a content type.
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the loopback holder, never a proxy
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Without this field curl would take the POST body from its read callback, which reads standard
  // input by default.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // A redirect keeps its own status and so ends as an error below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kFocusTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardFocusBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepFocusStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &status_line);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  // curl does not copy the header list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every failure; the general text for the code stands in
    // when it is empty.
    return Errorf("contact sibling window: %w", Error::New(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 204) return Errorf("sibling focus request failed: %s", FocusStatusText(status_line, code));
  QLOG("[desktop] focused sibling window (port=%d)", addr->port);
  return Error();
}

Error LaunchInstance(const std::string& executable, const std::string& root) {
  // `args` points into these strings, so `argv` must stay unchanged until the spawn. No shell is
  // involved, so a root with spaces remains one argument.
  std::vector<std::string> argv = {executable, "desktop", "--vault", root};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a signal to this one's terminal group does not end it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, which is why `rc` is what goes
  // into the error.
  const int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("launch instance: %w", ErrnoError("start " + executable, rc));
  // Reaped when it ends, so it never lingers as a zombie of this process.
  std::thread([pid] {
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  QLOG("desktop: opened new instance for vault %s (pid %d)", root, static_cast<int>(pid));
  return Error();
}

Error LaunchVaultInstance(const std::string& root) {
  char buf[4096];
  // readlink does not terminate the text, so the string is built from the count `n`.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Errorf("resolve executable path: %w", ErrnoError("readlink /proc/self/exe", errno));
  std::string exe(buf, static_cast<size_t>(n));
  // Replaced since this process started: the link still reaches the file
  // this process runs.
  if (exe.ends_with(" (deleted)")) exe = "/proc/self/exe";
  return LaunchInstance(exe, root);
}

}  // namespace qel
