// The chat tools that read the vault's documents: the indexed list by
// folder, the ranked search, the line-by-line text search, the search by
// file name and the full read, with the web search beside them; and the
// folder snapshot every turn carries.
//
// Every call reads the disk or the database afresh; nothing is kept
// between calls but what the turn's state holds. Walks of personal/post
// never follow a symbolic link and skip names beginning with ".".
#ifndef QEL_SERVICE_ASSISTANT_DOC_TOOLS_H_
#define QEL_SERVICE_ASSISTANT_DOC_TOOLS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/assistant/chat_tools.h"
#include "service/vault/vault_session.h"

namespace qel {

// Results are bounded so that a turn's prompt stays small.
inline constexpr size_t kListDocsMaxBytes = 30000;
inline constexpr size_t kSearchDocsShown = 8;
inline constexpr size_t kGrepFilesShown = 12;
inline constexpr size_t kGrepLinesShown = 5;
inline constexpr size_t kGrepMaxBytes = 12000;
inline constexpr size_t kFindByNameLimit = 15;
inline constexpr size_t kSimilarNamesLimit = 5;
inline constexpr size_t kReadDocMaxChars = 30000;
inline constexpr size_t kDirSnapshotEntries = 50;

// list_docs, search_docs, grep_docs, find_by_name and read_doc.
std::vector<ChatTool> docReadTools();
// web_search.
ChatTool webSearchTool();

ChatToolResult execListDocs(const VaultSession& session, std::string_view args);
ChatToolResult execSearchDocs(const Context& ctx, const VaultSession& session, std::string_view args);
ChatToolResult execGrepDocs(const VaultSession& session, std::string_view args);
ChatToolResult execFindByName(const VaultSession& session, std::string_view args);
ChatToolResult execReadDoc(chatTurnState& state, std::string_view args);
ChatToolResult execWebSearch(const Context& ctx, chatTurnState& state, std::string_view args);

// A path as a model writes it, trimmed, with "\" read as "/" and cleaned
// ("." for nothing).
std::string cleanToolPath(std::string_view path);

// Visits the folders and regular files below personal/post depth first,
// each folder's entries in byte order, with their vault paths; names
// beginning with "." are skipped (folders with all they hold), symbolic
// links are never followed, unreadable entries are skipped. `visit`
// returns false to end the walk.
void walkPostTree(const VaultSession& session, const std::function<bool(const std::string& rel, bool is_dir)>& visit);

// The vault paths of the .md files under personal/post whose file name
// (".md" included) holds `fragment` (byte for byte), in walk order, at
// most `limit`; none for a blank fragment.
std::vector<std::string> findDocsByName(const VaultSession& session, std::string_view fragment, size_t limit);
// The same for files named exactly `file_name`.
std::vector<std::string> findDocsNamed(const VaultSession& session, std::string_view file_name, size_t limit);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_DOC_TOOLS_H_
