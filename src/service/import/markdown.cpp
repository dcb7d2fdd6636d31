/*
 * Turns an uploaded Markdown text into a vault document whose remote pictures and files are stored
 * beside it. The text is tidied first, then scanned for addresses; these are downloaded in
 * parallel, and the resulting map from address to local URL drives the rewrite before the document
 * is written. Scan and rewrite share the same patterns and the same address extraction, which is
 * what makes the map's keys match.
 */
#include "service/import/markdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/executor.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "service/documents/attachment_exts.h"
#include "service/documents/caption.h"
#include "service/import/outbound.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr size_t kMaxParallelDownloads = 5;
constexpr std::string_view kZeroWidthSpace = "\u200B";

// The patterns read bytes (Latin-1), so text that is not valid UTF-8 is
// searched like any other; every byte they look for is ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A reference target may hold balanced parentheses (one level), as
// Markdown allows: ![](http://h/a_(1).png).
constexpr std::string_view kRefTarget = R"(\(((?:[^()]|\([^()]*\))*)\))";

const RE2& imageRefPattern() {
  // Compiled once, on first use. The label may be empty but cannot hold a "]".
  static const RE2 re(R"(!\[([^\]]*)\])" + std::string(kRefTarget), ByteOptions());
  return re;
}

// Also matches the "[alt](target)" part of an image, so callers have to tell the two apart
// themselves.
const RE2& linkRefPattern() {
  static const RE2 re(R"(\[([^\]]*)\])" + std::string(kRefTarget), ByteOptions());
  return re;
}

// Group 1 runs from the indent through the box, group 2 is whatever follows: "12) [x]done" gives
// "12) [x]" and "done". List numbers have at most nine digits.
const RE2& taskItemPattern() {
  static const RE2 re(R"(^(\s*(?:[-*+]|\d{1,9}[.)])\s+\[[ xX]\])(.*)$)", ByteOptions());
  return re;
}

// One match of a reference pattern: where it lies, its text (group 1) and
// its target (group 2).
struct RefMatch {
  // Byte offsets into the searched text, `end` being one past the match. The two views point into
  // that text too, so it must outlive them.
  size_t begin = 0;
  size_t end = 0;
  std::string_view label;
  std::string_view target;
};

// Calls `fn` for every match of `re` in `text`, left to right, without
// overlaps.
template <typename Fn>
void ForEachRef(const RE2& re, std::string_view text, Fn fn) {
  re2::StringPiece groups[3];
  size_t pos = 0;
  // A match is at least the four bytes of "[]()", so `pos` moves forward each time and the loop
  // ends.
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    RefMatch m;
    m.begin = static_cast<size_t>(groups[0].data() - text.data());
    m.end = m.begin + groups[0].size();
    m.label = groups[1];
    m.target = groups[2];
    fn(m);
    pos = m.end;
  }
}

bool IsRemoteAddress(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// `text` with each match of `re` whose address is in `local` written as
// prefix + label + "](" + local URL + ")".
std::string RewriteWith(const RE2& re, std::string_view text, const std::map<std::string, std::string>& local,
                        std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  ForEachRef(re, text, [&](const RefMatch& m) {
    // The target goes through the same extraction as in collectAssetRefs, so a title or angle
    // brackets do not hide a mapped address.
    auto it = local.find(std::string(imageURLFromRef(m.target)));
    // `copied` stays put here, so an unmapped reference goes out unchanged with the next stretch
    // of plain text.
    if (it == local.end()) return;
    out.append(text.substr(copied, m.begin - copied));
    out.append(prefix).append(m.label).append("](").append(it->second).append(")");
    copied = m.end;
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string normalizeTaskItems(std::string_view text) {
  // A text without any box is returned byte for byte, without the line scan.
  if (text.find("[ ]") == std::string_view::npos && text.find("[x]") == std::string_view::npos &&
      text.find("[X]") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 64);
  // Each line that starts with ``` after trimming flips this, whatever follows the backticks. A
  // fence left open keeps the rest of the text as it is.
  bool fenced = false;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    re2::StringPiece box;
    re2::StringPiece rest;
    if (utf8::TrimSpace(line).starts_with("```")) {
      fenced = !fenced;
      out.append(line);
    } else if (fenced || line.find('[') == std::string_view::npos ||
               !RE2::FullMatch(line, taskItemPattern(), &box, &rest)) {
      out.append(line);
    } else if (utf8::TrimSpace(rest).empty()) {
      // Only the box is copied, so trailing blanks and a "\r" are dropped.
      out.append(box.data(), box.size()).append(" ").append(kZeroWidthSpace);
    } else if (rest[0] != ' ' && rest[0] != '\t') {
      // The rest is known not to be empty by now, which is what lets the condition read its first
      // byte.
      out.append(box.data(), box.size()).append(" ").append(rest.data(), rest.size());
    } else {
      out.append(line);
    }
    // The last line gets no line end of its own, so a text keeps its ending, with or without "\n".
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::vector<assetRef> collectAssetRefs(std::string_view text) {
  std::vector<assetRef> refs;
  // Shared by the image and the link pass: an address already taken as a picture is not offered
  // again as a file.
  std::set<std::string, std::less<>> offered;
  auto offer = [&](std::string_view target, std::string_view name, bool image) {
    const std::string_view address = imageURLFromRef(target);
    if (!IsRemoteAddress(address)) return;
    // Tested before the address is recorded. Pictures skip this test, since their address need not
    // show an extension.
    if (!image && !IsAllowedAttachmentExt(attachmentExtOf(address))) return;
    if (!offered.emplace(address).second) return;
    refs.push_back({std::string(address), image, std::string(utf8::TrimSpace(name))});
  };
  ForEachRef(imageRefPattern(), text, [&](const RefMatch& m) { offer(m.target, m.label, true); });
  ForEachRef(linkRefPattern(), text, [&](const RefMatch& m) {
    // This is the tail of an image, which the first pass has already handled.
    if (m.begin > 0 && text[m.begin - 1] == '!') return;
    offer(m.target, m.label, false);
  });
  return refs;
}

Result<std::string> downloadAsset(const Context& ctx, const VaultSession& session, const ImportHTTPClient& client,
                                  const assetRef& ref, const ImportStamp& stamp) {
  // Refuses the address before any request is made; redirect targets are checked by the client
  // itself.
  if (Error err = guardSSRF(ref.url)) return err;
  // One byte more than an asset may have: a longer body is then refused by
  // the size check of its storage.
  Result<FetchedBody> got = client.Get(ctx, ref.url, (ref.isImage ? kMaxImportImage : kMaxImportFile) + 1);
  if (!got.ok()) return got.error();
  if (got->status != 200) return Errorf("HTTP %d", got->status);
  if (ref.isImage) return saveImageBytes(session, got->body, ref.name, stamp);
  return saveFileAsset(session, got->body, ref.url, ref.name, stamp);
}

DownloadResult downloadAssets(const VaultSession& session, const ImportHTTPClient& client,
                              const std::vector<assetRef>& refs, const ImportStamp& stamp,
                              std::chrono::milliseconds deadline, const Context& parent) {
  // One time limit for the whole batch, not one for each download; every worker shares this
  // context.
  auto [ctx, release] = Context::WithTimeout(parent, deadline);
  DownloadResult out;
  std::mutex mu;  // guards `out`
  // At most five downloads at once, each started as soon as a slot is free.
  ParallelForBlocking(refs.size(), kMaxParallelDownloads, [&](size_t i) {
    const assetRef& ref = refs[i];
    // Runs outside the lock, otherwise the downloads would wait for each other.
    Result<std::string> stored = downloadAsset(ctx, session, client, ref, stamp);
    if (!stored.ok()) QLOG("[import] download failed %s: %v", ref.url, stored.error());
    std::lock_guard<std::mutex> lock(mu);
    if (!stored.ok()) {
      // Failures are listed in the order the downloads end, which may differ from the order in the
      // text.
      out.failures.push_back({ref.url, stored.error().message()});
      return;
    }
    // Keyed by the address as collected, which is what rewriteRefs looks up.
    out.local[ref.url] = std::move(stored).value();
    ++(ref.isImage ? out.images : out.files);
  });
  release();
  return out;
}

std::string rewriteRefs(std::string_view text, const std::map<std::string, std::string>& local) {
  if (local.empty()) return std::string(text);
  // The link pass also meets the images just rewritten, but their targets are now local URLs and
  // the map's keys are remote addresses, so it leaves them alone.
  const std::string images = RewriteWith(imageRefPattern(), text, local, "![");
  return RewriteWith(linkRefPattern(), images, local, "[");
}

Result<ImportResult> ImportMarkdown(const VaultSession& session, std::string_view name, std::string_view dst_dir,
                                    std::string_view sub_dir, std::string_view text, const Context& ctx) {
  // Comes first, so that a refused folder ends the import before anything is downloaded.
  Result<std::string> target = resolveImportTarget(session, dst_dir, sub_dir);
  if (!target.ok()) return target.error();
  std::string body = normalizeTaskItems(text);
  const std::vector<assetRef> refs = collectAssetRefs(body);
  // One stamp serves all the assets and the document's destination.
  const ImportStamp stamp = ImportStampNow();
  DownloadResult downloads;
  if (!refs.empty()) downloads = downloadAssets(session, ImportClient(), refs, stamp, std::chrono::seconds(180), ctx);
  body = rewriteRefs(body, downloads.local);
  Result<DocDestination> dest = importDocDestination(session, *target, name, stamp.timestamp);
  if (!dest.ok()) return dest.error();
  std::vector<ImportFailure> cut;
  // The text is final at this point: tidied, with its references rewritten.
  Result<std::string> action = writeImportedDoc(session, *dest, body, &cut);
  if (!action.ok()) return action.error();
  if (*action == "unchanged") {
    QLOG("[import] unchanged %s: identical content, write skipped", dest->path);
  } else {
    QLOG("[import] %s %s: %d image(s), %d file(s), %d failure(s)", *action, dest->path, downloads.images,
         downloads.files, downloads.failures.size());
  }
  ImportResult result;
  // Moved only now, because the log lines above still read the path.
  result.doc_path = std::move(dest->path);
  result.action = std::move(action).value();
  result.images = downloads.images;
  result.files = downloads.files;
  result.failures = std::move(downloads.failures);
  // Failures reported by the document write follow those of the downloads, and are not part of the
  // count logged above.
  result.failures.insert(result.failures.end(), cut.begin(), cut.end());
  return result;
}

}  // namespace qel
