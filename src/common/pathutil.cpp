/*
 * Cleans, joins and splits paths as text. CleanPath does the central work: joins and DirName end
 * in it, and AbsPath passes through it whether or not it has to prepend the working directory, its
 * one system call.
 */
#include "common/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qel {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be cancelled: "a/../.." pops a, then keeps the second "..", while
      // "/../a" drops it and gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) { return JoinPath(JoinPath(a, b), c); }

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop leaves the last slash standing, so "///" ends here too.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// Trailing slashes are not stripped first, unlike in BaseName: "/a/b/" gives "/a/b" here and "b"
// there.
std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; an empty prefix would be cleaned to ".".
  return CleanPath(p.substr(0, slash + 1));
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a short buffer is retried, doubling from 4096 bytes; the last try has 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return Errorf("getwd: %s", std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), p);
}

}  // namespace qel
