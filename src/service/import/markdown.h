// The Markdown import: one uploaded Markdown file becomes a vault document,
// made self-contained. Task items are tidied; pictures and allowed files
// that the text references by http or https address are downloaded through
// the outbound guard (service/import/outbound.h) into the attachment
// folders, and those references are rewritten to the stored copies. A
// failed download never fails the import: its reference stays as written
// and the failure is listed in the result.
#ifndef QEL_SERVICE_IMPORT_MARKDOWN_H_
#define QEL_SERVICE_IMPORT_MARKDOWN_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/import/destination.h"
#include "service/import/import_result.h"

namespace qel {

class ImportHTTPClient;
struct VaultSession;

// Imports `text` (the uploaded bytes as they are) as the document for the
// upload named `name` in `dst_dir`/`sub_dir`. Errors of the target folder,
// the document path, the trash copy and the save end it; assets stored
// before stay. The downloads stop when `ctx` ends (the client has gone):
// the document is then saved with the references not yet downloaded left
// as they were written.
Result<ImportResult> ImportMarkdown(const VaultSession& session, std::string_view name, std::string_view dst_dir,
                                    std::string_view sub_dir, std::string_view text,
                                    const Context& ctx = Context::Background());

// Task items (a list marker, then "[ ]", "[x]" or "[X]") outside ``` fences:
// an empty item gets a blank and U+200B after its box, so it stays a task
// item; an item whose text touches the box gets a blank between them.
std::string normalizeTaskItems(std::string_view text);

// One remote asset found in a text.
struct assetRef {
  std::string url;  // the address as written
  bool isImage = false;
  std::string name;  // the alt text or the link's text, trimmed: the name hint
};

// The remote assets of a text, in order: every inline image ![alt](target),
// then every inline link [text](target) not preceded by "!" whose address
// has an allowed attachment extension. Only addresses written with
// "http://" or "https://" count; each address once, its first occurrence
// deciding. Targets may hold balanced parentheses. Code fences are searched
// too.
std::vector<assetRef> collectAssetRefs(std::string_view text);

// What the downloads of one import gave.
struct DownloadResult {
  std::map<std::string, std::string> local;  // address -> local URL of the stored copy
  std::vector<ImportFailure> failures;
  int images = 0;
  int files = 0;
};

// Downloads and stores `refs`, at most five at once, starting in their
// order; all of them within one `deadline` (the import's 180 s) and while
// `parent` lasts, which a download still waiting at their end fails at once.
DownloadResult downloadAssets(const VaultSession& session, const ImportHTTPClient& client,
                              const std::vector<assetRef>& refs, const ImportStamp& stamp,
                              std::chrono::milliseconds deadline = std::chrono::seconds(180),
                              const Context& parent = Context::Background());

// Downloads one asset and stores it, returning its local URL: the guard's
// refusal, the client's failure, "HTTP %d" for any status but 200, or the
// refusal of the asset storage.
Result<std::string> downloadAsset(const Context& ctx, const VaultSession& session, const ImportHTTPClient& client,
                                  const assetRef& ref, const ImportStamp& stamp);

// The text with every image, then every link, whose address is in `local`
// pointing at its stored copy: "![alt](/attachments/...)" and
// "[text](/attachments/...)", a title or angle brackets dropped. Everything
// else stays as written.
std::string rewriteRefs(std::string_view text, const std::map<std::string, std::string>& local);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_MARKDOWN_H_
