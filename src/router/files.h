// The two file trees served over HTTP: the web assets under /static and the
// open vault's attachments under /attachments.
//
// Both behave as a standard file server: a file goes out with the content
// type of its extension, Accept-Ranges and single byte ranges (206, 416); a
// folder named without its trailing slash is redirected to it and then
// answers with an HTML listing of its entries (or its index.html); a name
// ending in "/index.html" is redirected to its folder. A missing file
// answers 404.
//
// /attachments serves the attachments folder of the vault open at the time
// of the request, streamed from disk. Every one of its replies is sandboxed
// (Content-Security-Policy: sandbox, X-Content-Type-Options: nosniff), and a
// name that resolves (through a symbolic link) outside the attachments
// folder is not found.
#ifndef QEL_ROUTER_FILES_H_
#define QEL_ROUTER_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/http.h"
#include "router/options.h"

namespace qel {

// The content type of a file name by its extension (compared without
// regard to case), e.g. "text/css; charset=utf-8" for "a.CSS"; "" when the
// extension is not in the table.
std::string ContentTypeByExtension(std::string_view name);

// ---- Byte ranges ----

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kNone,
  kInvalid,    // not a well-formed "bytes=" header
  kNoOverlap,  // well-formed, but no range starts inside the file
};

struct ParsedRanges {
  std::vector<ByteRange> ranges;  // empty with kNone: no Range header
  RangeError error = RangeError::kNone;
};

// Parses a Range header against a file of `size` bytes: "bytes=" and a
// comma-separated list of "first-last", "first-" and "-suffix" specs,
// ends clipped to the file. Ranges that start past the end are dropped;
// kNoOverlap when nothing is left of a non-empty list.
ParsedRanges ParseByteRanges(std::string_view header, uint64_t size);

// ---- Names ----

// The name below /attachments/ as a clean relative path ("" for the folder
// itself): cleaned as a "/"-separated path rooted at "/". Refused (error)
// when it would not be a plain relative path on every platform the vault may
// move to: a NUL, a backslash, a ":" (drive letters, alternate streams) or a
// reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without
// an extension) in any element.
Result<std::string> CleanAttachmentName(std::string_view name);

// ---- Handlers ----

// The web assets that /static and the page templates come from: a folder on
// disk ("static" below the working directory, the project folder in a
// development run) when options.AssetsOnDisk and the given tree is not
// already one, else options.Assets.
FileTree ServedAssets(const RouterOptions& options);

// GET and HEAD /static/...: the file of `assets` at path_params["filepath"].
// Packed files are sent from the executable's bytes without a copy, except
// when the engine will compress them.
Handler StaticFilesHandler(FileTree assets);

// GET and HEAD /attachments/...: the file at path_params["filepath"] below
// the current vault's attachments folder; 404 for every path while no vault
// is open.
Response ServeAttachment(const Request& req);

}  // namespace qel

#endif  // QEL_ROUTER_FILES_H_
