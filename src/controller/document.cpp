/*
 * Serves single documents (read, save, delete, manual tags) and the lists drawn from them: recent,
 * related and linking documents. Each handler checks its input, passes the current session to one
 * service call and shapes the result as JSON. Saving takes the most care: it avoids parsing the
 * whole body where it can, and it uses a base revision to refuse a save over a newer text. The
 * lists differ in how they show that there is nothing, as an empty array or as null, and this is
 * part of the replies.
 */
#include "controller/document.h"

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/free_memory.h"
#include "common/timefmt.h"
#include "common/vault_paths.h"
#include "controller/reply.h"
#include "models/db.h"
#include "service/documents/doclink.h"
#include "service/documents/docmove.h"
#include "service/documents/document.h"
#include "service/documents/recent.h"
#include "service/documents/tagfile.h"
#include "service/search/related.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kNoDocPath[] = "api.error.please_provide_the_document_path_318201";

}  // namespace

Response HandleGetDoc(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoDocPath);
  Result<DocContent> doc = GetDoc(CurrentSession(), path);
  if (!doc.ok()) return DetailReply(req, 404, "api.error.document_does_not_exist_0bfbb4", doc.error());
  // The text and the revision are moved out, which spares a copy of a long document; doc->doc is a
  // separate member and stays readable below.
  ojson out{{"path", path}, {"content", std::move(doc->content)}, {"revision", std::move(doc->revision)}};
  // Without a record the reply holds only path, content and revision, so a client cannot count on
  // an id or a title.
  if (doc->doc) {
    const Document& d = *doc->doc;
    out["id"] = d.ID;
    out["title"] = d.Title;
    out["category"] = d.Category;
    out["tags"] = d.Tags;
    out["manual_tags"] = d.ManualTags;
    out["summary"] = d.Summary;
    out["created_at"] = FormatRFC3339(d.CreatedAt);
    out["updated_at"] = FormatRFC3339(d.UpdatedAt);
  }
  return JSON(200, out);
}

// A save of a text this long gives the allocator's free memory back.
constexpr size_t kLargeSave = size_t{4} << 20;

Response HandleSaveDoc(const Request& req) {
  // The body carries the whole text: read straight from it where it can be.
  constexpr std::string_view kKeys[] = {"path", "content", "base_revision"};
  // The slots follow kKeys: 0 is the path, 1 the content, 2 the base revision. An unset slot
  // differs from an empty text: content "" saves an empty document, while an unset content is
  // refused.
  std::optional<std::string> members[3];
  json body;
  // When the direct read does not succeed, the body is parsed as ordinary JSON and the same three
  // slots are filled from it.
  if (!ReadTextMembers(req, kKeys, members)) {
    if (!ParseBodyObject(req, &body)) return MessageReply(req, 400, kNoDocPath);
    std::string text;
    if (!BindText(body, "path", text) || !BindBaseRevision(body, &members[2])) {
      return MessageReply(req, 400, kNoDocPath);
    }
    members[0] = std::move(text);
    // A content that is not a string leaves its slot unset, so it ends in the 400 below instead of
    // being saved as something else.
    auto content = body.find("content");
    if (content != body.end() && content->is_string()) members[1] = content->get<std::string>();
  }
  const std::string path = members[0].value_or("");
  if (path.empty()) return MessageReply(req, 400, kNoDocPath);
  // A body without its text is a client fault: saving it as an empty
  // document would wipe the document.
  if (!members[1]) return MessageReply(req, 400, kNoDocPath);
  // Without a base the save replaces whatever the file holds.
  std::optional<std::string_view> base;
  // The view points into members[2], which has to stay unchanged until the save returns. An empty
  // base_revision counts as none.
  if (members[2] && !members[2]->empty()) base = *members[2];
  // The result is kept until the memory step is done, so a refused or failed save of 4,194,304
  // bytes (4 << 20) or more goes through that step too.
  SavedRevision saved = SaveDocRevision(CurrentSession(), path, *members[1], base);
  // Indexing a long text leaves free memory in this thread's arena, which
  // the allocator keeps for the thread's next request unless told.
  if (members[1]->size() >= kLargeSave) GiveBackFreeMemory(kLargeSave, "[doc]");
  // Has to come before the general test: a refusal also sets err and would otherwise become a
  // plain 500 without the revision.
  if (IsRevisionRefusal(saved.err)) return RevisionRefusedReply(req, saved.err, saved.revision);
  if (saved.err) return DetailReply(req, 500, "api.error.could_not_save_the_document_6b505b", saved.err);
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.document_saved")},
                         {"path", path},
                         {"revision", saved.revision}});
}

Response HandleDeleteDoc(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoDocPath);
  if (Error err = DeleteDoc(CurrentSession(), path)) {
    return DetailReply(req, 500, "api.error.failed_to_delete_document_71038f", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.document_deleted")}, {"path", path}});
}

Response HandleSetManualTags(const Request& req) {
  json body;
  std::string path;
  std::vector<std::string> tags;
  // An empty path is refused, but the emptiness of the tag list is not tested here.
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path) || !BindWholeTextList(body, "tags", tags) ||
      path.empty()) {
    return MessageReply(req, 400, kNoDocPath);
  }
  if (Error err = SetManualTags(CurrentSession(), path, tags)) {
    return DetailReply(req, 500, "api.error.could_not_save_the_tags_2a4206", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.tags_saved")}, {"path", path}});
}

Response HandleRecentDocs(const Request& req) {
  const int limit = QueryLimit(req, "limit", 8, 1, 50);
  const VaultSession session = CurrentSession();
  // The guard covers only the creation of the folder; a session without a vault still goes on to
  // ListRecentDocs, whose error words the reply.
  if (session.vault) (void)EnsureDir(session.vault->paths.PostDir, 0755);
  Result<std::vector<RecentDoc>> docs = ListRecentDocs(session, limit);
  if (!docs.ok()) return DetailReply(req, 500, "api.error.failed_to_read_recent_document_ac3e5b", docs.error());
  // Starts as an array, so having no recent documents gives "docs": [].
  ojson list = ojson::array();
  for (const RecentDoc& d : *docs) {
    list.push_back(ojson{{"title", d.Title}, {"rel_path", d.RelPath}, {"modified_at", FormatRFC3339(d.ModifiedAt)}});
  }
  return JSON(200, ojson{{"docs", std::move(list)}});
}

Response HandleRelatedDocs(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoDocPath);
  const int limit = QueryLimit(req, "limit", 5, 1, 20);
  Result<std::vector<RelatedDoc>> docs = RelatedDocs(CurrentSession(), path, limit);
  if (!docs.ok()) return DetailReply(req, 500, "api.error.failed_to_get_the_relevant_document_d3d948", docs.error());
  // Starts as null, and the first push_back turns it into an array. With no related documents the
  // reply is therefore "docs": null.
  ojson list = nullptr;
  for (const RelatedDoc& d : *docs) {
    ojson entry{{"title", d.Title}, {"rel_path", d.RelPath}, {"shared_tags", nullptr}};
    // The key is present in each entry, with null standing for no shared tags; score, in contrast,
    // is left out when it is 0.
    if (!d.SharedTags.empty()) entry["shared_tags"] = d.SharedTags;
    if (d.Score != 0) entry["score"] = d.Score;
    list.push_back(std::move(entry));
  }
  return JSON(200, ojson{{"docs", std::move(list)}});
}

Response HandleBacklinks(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoDocPath);
  const int limit = QueryLimit(req, "limit", 20, 1, 100);
  Result<std::optional<std::vector<BacklinkDoc>>> docs = Backlinks(CurrentSession(), path, limit);
  if (!docs.ok()) return DetailReply(req, 500, "api.error.failed_to_retrieve_the_reverse_link_a16bcd", docs.error());
  ojson list = nullptr;
  // Two kinds of nothing are kept apart: an unset optional gives null, a set but empty list gives
  // [].
  if (*docs) {
    list = ojson::array();
    for (const BacklinkDoc& d : **docs) {
      list.push_back(ojson{{"doc_id", d.DocID}, {"title", d.Title}, {"rel_path", d.RelPath}});
    }
  }
  return JSON(200, ojson{{"docs", std::move(list)}});
}

}  // namespace qel
