/*
 * Turns requests about folders and their entries into calls on the document services and words the
 * outcome as JSON. A handler that takes input checks it first and answers 400 when a required
 * field is missing or empty, before any session is fetched. It then hands the current session to
 * one operation and translates the error, if there is one. Failures of the tree, of creating and
 * of deleting give 500, while a failed move, rename or ordering gives 400.
 */
#include "controller/directory.h"

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/vault_paths.h"
#include "controller/reply.h"
#include "models/db.h"
#include "service/documents/docmove.h"
#include "service/documents/orderfile.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kNoDirPath[] = "api.error.please_provide_a_directory_path_cad84a";

// The reply of a move or rename that went through: the new path, and how
// many documents had their links to the entry rewritten (which ones) and
// which were skipped because they changed elsewhere.
Response MovedReply(const Request& req, const char* message_id, const MoveResult& r) {
  // An ordered_json keeps the keys in the order written here. links_rewritten is a count beside
  // the list: two rewritten documents give 2 and two paths.
  return JSON(200, ojson{{"message", SuccessText(req, message_id)},
                         {"path", r.path},
                         {"links_rewritten", r.links.rewritten.size()},
                         {"links_rewritten_paths", r.links.rewritten},
                         {"links_skipped", r.links.skipped}});
}

}  // namespace

Response HandleGetDirTree(const Request& req) {
  const VaultSession session = CurrentSession();
  // Checked here because the paths are read through session.vault just below; the other handlers
  // pass the session on whole.
  if (!session.vault)
    return DetailReply(req, 500, "api.error.failed_to_read_directory_of_knowledge_documents_01d35c", ErrVaultNotOpen());
  const VaultPaths& paths = session.vault->paths;
  (void)EnsureDir(paths.PostDir, 0755);
  // The folder is created first so that a vault without one can still be listed. The error of
  // creating it is dropped, and only the scan decides the reply.
  Result<std::vector<TreeNode>> tree = scanDir(paths.PostDir, paths.DocumentDir);
  if (!tree.ok()) {
    return DetailReply(req, 500, "api.error.failed_to_read_directory_of_knowledge_documents_01d35c", tree.error());
  }
  return Text(200, TreeJSONText(*tree), kJSONContentType);
}

Response HandleCreateDir(const Request& req) {
  json body;
  std::string path;
  // The order matters: the body must be parsed before a field is bound from it, and emptiness is
  // tested last. A missing path and an empty one therefore get the same 400.
  if (!ParseBodyObject(req, &body) || !BindText(body, "path", path) || path.empty()) {
    return MessageReply(req, 400, kNoDirPath);
  }
  if (Error err = CreateDir(CurrentSession(), path)) {
    return DetailReply(req, 500, "api.error.failed_to_create_directory_249362", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.folder_created")}, {"path", path}});
}

Response HandleDeleteDir(const Request& req) {
  const std::string path = req.Query("path");
  if (path.empty()) return MessageReply(req, 400, kNoDirPath);
  if (Error err = DeleteDir(CurrentSession(), path)) {
    return DetailReply(req, 500, "api.error.failed_to_delete_directory_02c9a0", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.folder_deleted")}, {"path", path}});
}

Response HandleMoveEntry(const Request& req) {
  json body;
  std::string src, dst;
  if (!ParseBodyObject(req, &body) || !BindText(body, "src", src) || !BindText(body, "dst_dir", dst) || src.empty() ||
      dst.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_a_source_path_and_target_director_d0b87a");
  }
  MoveResult r = MoveEntry(CurrentSession(), src, dst);
  // The error travels inside the result, so it has to be tested before the path and the link lists
  // are used.
  if (r.err) return DetailReply(req, 400, "api.error.moving_failed_29d535", r.err);
  return MovedReply(req, "api.success.moved", r);
}

Response HandleSetDirOrder(const Request& req) {
  json body;
  std::string parent;
  std::vector<std::string> names;
  // Only the parent is tested for being empty; the names go to SetDirOrder as they were bound.
  if (!ParseBodyObject(req, &body) || !BindText(body, "parent", parent) || !BindWholeTextList(body, "names", names) ||
      parent.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_a_parent_directory_and_sorting_31b1d4");
  }
  if (Error err = SetDirOrder(CurrentSession(), parent, names)) {
    return DetailReply(req, 400, "api.error.could_not_save_the_order_738db4", err);
  }
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.order_saved")}});
}

Response HandleRenameEntry(const Request& req) {
  json body;
  std::string src, name;
  if (!ParseBodyObject(req, &body) || !BindText(body, "src", src) || !BindText(body, "new_name", name) || src.empty() ||
      name.empty()) {
    return MessageReply(req, 400, "api.error.please_provide_source_path_and_new_name_f13bd1");
  }
  MoveResult r = RenameEntry(CurrentSession(), src, name);
  if (r.err) return DetailReply(req, 400, "api.error.could_not_rename_c495f3", r.err);
  // The path in the reply comes from the result and not from the request, since new_name alone
  // does not tell where the entry now lies.
  return MovedReply(req, "api.success.renamed", r);
}

}  // namespace qel
