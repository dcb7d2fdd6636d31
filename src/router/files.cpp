#include "router/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "router/middleware.h"

namespace qel {

namespace {

// Characters a path in a Location header or a listing link keeps as they are.
constexpr std::string_view kPathKeep = "-._~/$+,;=:@";

// Bytes read from disk per provider call.
constexpr size_t kChunkSize = size_t{64} << 10;
// Bytes looked at to guess the type of a file with an unknown extension.
constexpr size_t kSniffLength = 512;

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// The extension of the last element, with its dot; "" when none.
std::string_view Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A guess for files whose extension says nothing: plain text when the first
// bytes read as UTF-8 text, else an opaque type. HTML is never guessed.
std::string SniffContentType(std::string_view head) {
  static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
      {"%PDF-", "application/pdf"},   {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"}, {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},        {"PK\x03\x04", "application/zip"},
  };
  for (const auto& [magic, type] : kMagic) {
    if (head.starts_with(magic)) return std::string(type);
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  // A multi-byte sequence cut at the end of the sample does not count.
  std::string_view text = head;
  if (head.size() == kSniffLength) {
    size_t cut = text.size();
    while (cut > 0 && cut > text.size() - 4 && (static_cast<unsigned char>(text[cut - 1]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut > 0 && static_cast<unsigned char>(text[cut - 1]) >= 0xC0) --cut;
    text = text.substr(0, cut);
  }
  return utf8::Valid(text) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number with nothing around it.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// ---- HTTP dates (IMF-fixdate, always UTC) ----

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  char day[4] = {}, month[4] = {}, zone[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string s(text);
  int n =
      std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &mday, month, &year, &hour, &minute, &second, zone);
  if (n != 8 || std::string_view(zone) != "GMT") return std::nullopt;
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// ---- What a tree serves ----

// An open file of the attachments folder and the buffer its reads go
// through (one reply reads it, from one thread at a time).
// A served file, opened through the file-system seam; its bytes are read
// with pread on the descriptor (ranges are read out of order, and the seam
// has no positioned read).
struct OpenFile {
  int fd = -1;
  std::vector<char> buffer;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) CurrentFileSystem().close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// gzip copies of packed files, made on a file's first compressed request and
// kept for the life of the handler that owns the tree: packed bytes never
// change, and compressing a large vendor script anew on every request costs
// far more than sending it.
class GzipMemo {
 public:
  // The compressed bytes of the packed file `rel`; nullptr when compression
  // failed (the file is then sent as it is).
  std::shared_ptr<const std::string> Get(const std::string& rel, std::string_view bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = packed_.find(rel);
      if (it != packed_.end()) return it->second;
    }
    // Compressed outside the lock: two first requests at once both work, one
    // copy is kept.
    std::string packed = GzipCompress(bytes);
    if (packed.empty()) return nullptr;
    auto made = std::make_shared<const std::string>(std::move(packed));
    std::lock_guard<std::mutex> lock(mu_);
    return packed_.emplace(rel, std::move(made)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> packed_;
};

// The bytes of one file: in memory (packed or read whole) or an open file.
struct Content {
  uint64_t size = 0;
  std::time_t mtime = 0;  // 0: unknown
  std::string head;       // the first bytes, for files of unknown type
  // In memory: `memory`, kept alive by `owner` when it is not packed.
  std::optional<std::string_view> memory;
  std::shared_ptr<const std::string> owner;
  // On disk: an open descriptor.
  std::shared_ptr<OpenFile> file;
  // A packed file's compressed copy, when its tree keeps them.
  std::function<std::shared_ptr<const std::string>()> gzipped;
};

// A body of the bytes [start, start + length) of the content.
StreamedBody Slice(const Content& content, uint64_t start, uint64_t length) {
  StreamedBody body;
  body.length = length;
  if (content.memory) {
    body.provider = [bytes = *content.memory, owner = content.owner, start](size_t offset, size_t remaining,
                                                                            const BodyWriter& write) {
      return write(bytes.data() + start + offset, remaining);
    };
    return body;
  }
  body.provider = [file = content.file, start](size_t offset, size_t remaining, const BodyWriter& write) {
    if (file->buffer.empty()) file->buffer.resize(kChunkSize);
    const size_t want = std::min(remaining, file->buffer.size());
    ssize_t got;
    do {
      got = ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(start + offset));
    } while (got < 0 && errno == EINTR);
    // A file that shrank while it was being sent ends the reply short.
    if (got <= 0) return false;
    return write(file->buffer.data(), static_cast<size_t>(got));
  };
  return body;
}

struct Node {
  enum class Kind { kMissing, kFile, kDir };
  Kind kind = Kind::kMissing;
  Content content;                                        // kFile
  std::function<std::vector<FileTree::DirEntry>()> list;  // kDir
};

using Opener = std::function<Node(const std::string& rel)>;

Node Missing() { return Node(); }

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A redirect relative to the request's own path, keeping its query.
Response LocalRedirect(const Request& req, std::string_view to) { return Redirect(req, 301, to, kPathKeep); }

Response NotFound() { return Text(404, "404 page not found"); }

Response DirectoryListing(std::vector<FileTree::DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FileTree::DirEntry& a, const FileTree::DirEntry& b) { return a.name < b.name; });
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileTree::DirEntry& e : entries) {
    std::string name = e.name + (e.is_dir ? "/" : "");
    std::string href = EscapeURLPath(name, kPathKeep);
    // A first element with a colon would read as a URL scheme.
    if (name.substr(0, name.find('/')).find(':') != std::string::npos) href = "./" + href;
    out += "<a href=\"" + href + "\">" + EscapeHTML(name) + "</a>\n";
  }
  out += "</pre>\n";
  return Text(200, std::move(out), kHTMLType);
}

// The reply with a file's bytes, honouring If-Modified-Since and one range.
Response ServeContent(const Request& req, std::string_view name, const Content& content) {
  Response res;
  if (content.mtime > 0) {
    res.SetHeader("Last-Modified", HTTPDate(content.mtime));
    std::string since = req.Header("If-Modified-Since");
    if (!since.empty() && !req.HasHeader("If-None-Match")) {
      if (std::optional<std::time_t> t = ParseHTTPDate(since); t && content.mtime <= *t) {
        res.status = 304;
        return res;
      }
    }
  }
  std::string type = ContentTypeByExtension(name);
  if (type.empty()) type = SniffContentType(content.head);
  res.content_type = type;
  res.SetHeader("Accept-Ranges", "bytes");

  std::string range = req.Header("Range");
  if (!range.empty() && req.HasHeader("If-Range")) {
    // Only a date can match here (no entity tags are sent): the range holds
    // only while the file is unchanged since then.
    std::optional<std::time_t> t = ParseHTTPDate(req.Header("If-Range"));
    if (!t || content.mtime <= 0 || *t != content.mtime) range.clear();
  }
  ParsedRanges parsed = ParseByteRanges(range, content.size);
  if (parsed.error == RangeError::kNoOverlap && content.size == 0) {
    // Clients that send a range with every request get an empty file whole.
    parsed = ParsedRanges();
  }
  if (parsed.error != RangeError::kNone) {
    Response bad =
        Text(416, parsed.error == RangeError::kNoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n");
    if (parsed.error == RangeError::kNoOverlap) {
      bad.SetHeader("Content-Range", "bytes */" + std::to_string(content.size));
    }
    return bad;
  }
  uint64_t total = 0;
  for (const ByteRange& r : parsed.ranges) total += r.length;
  // Several ranges are answered with the whole file, as is a list that asks
  // for more than the file holds.
  if (parsed.ranges.size() != 1 || total > content.size) parsed.ranges.clear();

  uint64_t start = 0;
  uint64_t length = content.size;
  if (parsed.ranges.size() == 1) {
    start = parsed.ranges[0].start;
    length = parsed.ranges[0].length;
    res.status = 206;
    res.SetHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                       std::to_string(content.size));
  }
  if (length == 0) return res;
  // The engine compresses only whole in-memory bodies: hand it one when it
  // would (GET of a whole text file from memory), else stream.
  if (req.method == "GET" && res.status == 200 && content.memory && AcceptsGzip(req.Header("Accept-Encoding")) &&
      CompressiblePath(req.path)) {
    if (content.gzipped) {
      if (std::shared_ptr<const std::string> packed = content.gzipped()) {
        res.body = *packed;
        res.SetHeader("Content-Encoding", "gzip");
        res.AddHeader("Vary", "Accept-Encoding");
        return res;
      }
    }
    res.body = std::string(*content.memory);
    return res;
  }
  res.stream = Slice(content, start, length);
  return res;
}

// The file-server walk shared by both trees. `rel` is the clean name below
// the tree ("" for its top).
Response ServeTree(const Request& req, const std::string& rel, const Opener& open) {
  const std::string& url = req.path;
  if (url.ends_with("/index.html")) return LocalRedirect(req, "./");
  Node node = open(rel);
  if (node.kind == Node::Kind::kMissing) return NotFound();
  const bool slash = url.ends_with('/');
  if (node.kind == Node::Kind::kDir && !slash) return LocalRedirect(req, BaseName(url) + "/");
  if (node.kind == Node::Kind::kFile && slash) return LocalRedirect(req, "../" + BaseName(url));
  if (node.kind == Node::Kind::kDir) {
    Node index = open(rel.empty() ? std::string("index.html") : rel + "/index.html");
    if (index.kind == Node::Kind::kFile) return ServeContent(req, "index.html", index.content);
    return DirectoryListing(node.list());
  }
  return ServeContent(req, BaseName(rel), node.content);
}

// The clean tree name of a /static path ("" for the top).
std::string CleanTreeName(std::string_view name) {
  std::string clean = CleanPath("/" + std::string(name));
  return clean.substr(1);
}

Node OpenAsset(const FileTree& tree, const std::string& rel, const std::shared_ptr<GzipMemo>& memo) {
  Node node;
  if (rel.empty() ? tree.present() : tree.IsDir(rel)) {
    node.kind = Node::Kind::kDir;
    node.list = [&tree, rel] { return tree.List(rel); };
    return node;
  }
  if (!tree.IsFile(rel)) return Missing();
  node.kind = Node::Kind::kFile;
  if (std::optional<std::string_view> view = tree.View(rel)) {
    node.content.memory = view;
    node.content.gzipped = [memo, rel, bytes = *view] { return memo->Get(rel, bytes); };
  } else {
    Result<std::string> bytes = tree.ReadFile(rel);
    if (!bytes.ok()) return Missing();
    node.content.owner = std::make_shared<const std::string>(std::move(bytes).value());
    node.content.memory = std::string_view(*node.content.owner);
  }
  node.content.size = node.content.memory->size();
  node.content.head = std::string(node.content.memory->substr(0, kSniffLength));
  return node;
}

// Opens `rel` below the attachments folder `root` (already resolved), or
// finds nothing when it resolves anywhere else.
Node OpenAttachment(const std::string& root, const std::string& rel) {
  Result<std::string> real = RealPath(rel.empty() ? root : root + "/" + rel);
  if (!real.ok() || (*real != root && !real->starts_with(root + "/"))) return Missing();
  // The resolved path holds no links; O_NONBLOCK keeps a FIFO from hanging
  // the open, and anything but a file or a folder is not served.
  int fd = CurrentFileSystem().open(*real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return Missing();
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st;
  if (CurrentFileSystem().fstat(fd, &st) != 0) return Missing();
  Node node;
  if (S_ISDIR(st.st_mode)) {
    node.kind = Node::Kind::kDir;
    node.list = [dir = *real] {
      std::vector<FileTree::DirEntry> out;
      Result<std::vector<DirEntry>> entries = ReadDir(dir);
      if (!entries.ok()) return out;
      for (const DirEntry& e : *entries) {
        bool is_dir = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
          // The entry's own kind: a link to a folder is not a folder.
          struct stat st;
          is_dir = CurrentFileSystem().lstat(dir + "/" + e.name, &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({e.name, is_dir});
      }
      return out;
    };
    return node;
  }
  if (!S_ISREG(st.st_mode)) return Missing();
  node.kind = Node::Kind::kFile;
  node.content.size = static_cast<uint64_t>(st.st_size);
  node.content.mtime = st.st_mtim.tv_sec;
  node.content.file = file;
  if (ContentTypeByExtension(rel).empty()) {
    std::string head(kSniffLength, '\0');
    ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    node.content.head = std::move(head);
  }
  return node;
}

bool IsReservedDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three count as digits there as well.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  const std::string ext = utf8::AsciiLower(Extension(name));
  if (ext.empty()) return {};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

ParsedRanges ParseByteRanges(std::string_view header, uint64_t size) {
  ParsedRanges out;
  if (header.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  auto invalid = [] {
    ParsedRanges bad;
    bad.error = RangeError::kInvalid;
    return bad;
  };
  if (!header.starts_with(kUnit)) return invalid();
  std::string_view rest = header.substr(kUnit.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimSpaces(rest.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = TrimSpaces(spec.substr(0, dash));
      std::string_view last = TrimSpaces(spec.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        std::optional<uint64_t> n = ParseDecimal(last);
        if (!n) return invalid();
        // A suffix of no bytes (asked for, or of an empty file) is none.
        const uint64_t take = std::min(*n, size);
        if (take == 0) {
          keep = false;
          no_overlap = true;
        } else {
          r.start = size - take;
          r.length = take;
        }
      } else {
        std::optional<uint64_t> a = ParseDecimal(first);
        if (!a) return invalid();
        if (*a >= size) {
          keep = false;
          no_overlap = true;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<uint64_t> b = ParseDecimal(last);
            if (!b || *b < *a) return invalid();
            r.length = std::min(*b, size - 1) - r.start + 1;
          }
        }
      }
      if (keep) out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (out.ranges.empty() && no_overlap) out.error = RangeError::kNoOverlap;
  return out;
}

Result<std::string> CleanAttachmentName(std::string_view name) {
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return Errorf("open %s: invalid name", name);
  }
  std::string rel = CleanPath("/" + std::string(name)).substr(1);
  std::string_view rest = rel;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (IsReservedDeviceName(rest.substr(0, slash))) return Errorf("open %s: invalid name", name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

FileTree ServedAssets(const RouterOptions& options) {
  if (options.AssetsOnDisk && !options.Assets.on_disk()) return FileTree::OnDisk("static");
  return options.Assets;
}

Handler StaticFilesHandler(FileTree assets) {
  auto tree = std::make_shared<const FileTree>(std::move(assets));
  auto memo = std::make_shared<GzipMemo>();
  return [tree, memo](const Request& req) {
    auto it = req.path_params.find("filepath");
    const std::string rel = CleanTreeName(it == req.path_params.end() ? "" : it->second);
    return ServeTree(req, rel, [&tree, &memo](const std::string& name) { return OpenAsset(*tree, name, memo); });
  };
}

Response ServeAttachment(const Request& req) {
  auto serve = [&req]() -> Response {
    std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
    const std::string& dir = vault->paths.AttachmentsDir;
    if (dir.empty()) return NotFound();
    auto it = req.path_params.find("filepath");
    Result<std::string> rel = CleanAttachmentName(it == req.path_params.end() ? "" : it->second);
    if (!rel.ok()) return NotFound();
    // The folder is looked up anew on every request; a vault without one
    // has no attachments.
    Result<std::string> root = RealPath(dir);
    if (!root.ok()) return NotFound();
    return ServeTree(req, *rel, [&root](const std::string& name) { return OpenAttachment(*root, name); });
  };
  Response res = serve();
  // Whatever a file holds (HTML, SVG with scripts), it runs in no origin.
  res.SetHeader("Content-Security-Policy", "sandbox");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace qel
