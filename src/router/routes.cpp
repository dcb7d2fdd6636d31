/*
 * Builds the list that ties an HTTP method and path to a handler, a group of request steps, a body
 * limit and flags. RouteTable first makes the handlers that depend on the options, then returns
 * them in one list with the plain controller functions. LongRunning adjusts a row while that list
 * is being written, and HealthCheck makes the reply that the health row's lambda returns. Nothing
 * is matched or dispatched here: a row is data, and what it asks for takes effect where the table
 * is read. This code keeps no state of its own between calls, so a second call builds the table
 * anew.
 */
#include "router/routes.h"

#include <nlohmann/json.hpp>

#include "controller/ai_edit.h"
#include "controller/aiconfig.h"
#include "controller/asset_favorite.h"
#include "controller/chat.h"
#include "controller/chat_models.h"
#include "controller/config.h"
#include "controller/directory.h"
#include "controller/document.h"
#include "controller/favorite.h"
#include "controller/graph.h"
#include "controller/image_caption.h"
#include "controller/import.h"
#include "controller/index_rebuild.h"
#include "controller/mindmap.h"
#include "controller/openfile.h"
#include "controller/report.h"
#include "controller/revisions.h"
#include "controller/search.h"
#include "controller/security.h"
#include "controller/setup.h"
#include "controller/sheet.h"
#include "controller/sticky.h"
#include "controller/textsearch.h"
#include "controller/trash.h"
#include "controller/upload.h"
#include "controller/version.h"
#include "controller/whiteboard.h"
#include "router/files.h"
#include "router/pages.h"

namespace qel {

namespace {

// A row whose replies may take long (see Route::long_running).
Route LongRunning(Route route) {
  // The flag is the last member of Route, and rows are filled by position. Setting it here spares
  // a row from spelling out tree, body_limit and own_oversize just to reach it. The other members
  // stay as the row gave them: the /api/chat row keeps kChatBodyLimit, while /api/config/ai/test,
  // which names no limit, keeps the default of 1 << 20 = 1,048,576 bytes. A member added to Route
  // after this one would not disturb the helper, but one inserted earlier would shift the
  // positional values in the table.
  route.long_running = true;
  // The parameter is this function's own object, so returning it moves its strings and handler out
  // instead of copying them, and the caller's braces can build the Route in place as the argument.
  return route;
}

}  // namespace

// Works from its argument alone and reads no vault, database or configuration, so a good reply
// says that the server answers requests, not that a vault is open. The version is passed through
// as it stands: "0.0.0" gives {"status":"ok","version":"0.0.0"}, and an empty string would still
// give a "version" member. The health lambda in RouteTable calls it with the copy of the version
// it captured, so the reply is made anew for each request but its version stays that of the moment
// the table was built.
Response HealthCheck(const std::string& version) {
  // The nested braces become a JSON object because each inner list is a pair whose first element
  // is a string. If one entry broke that pattern, for instance with a third element,
  // nlohmann::json would build an array of arrays instead, with no compile error.
  return JSON(200, nlohmann::json{{"status", "ok"}, {"version", version}});
}

// Makes the option-dependent handlers as locals, then lists the rows. The result is returned by
// value and each row holds its own Handler, so the locals may end with the call. Because a call
// with the same options gives the same methods, paths and limits, the table can also be walked as
// plain data: routes_fuzz_test.cpp calls it with the router's options and sends its odd inputs to
// the rows outside kStatic. A new row is therefore tested without further work, but one whose
// handler switches the vault or starts a desktop program must also be added to that test's skip
// list.
std::vector<Route> RouteTable(const RouterOptions& options) {
  // Handlers that need the options capture a copy of what they use: the
  // table outlives the caller's options.
  auto health = [version = options.Version](const Request&) { return HealthCheck(version); };
  // Made once and used by both /static/ rows, so that GET and HEAD answer from the same assets.
  // ServedAssets works out the tree to serve from the options before the handler is made, which
  // means that changing the options after this call does not choose another tree for a table
  // already built.
  const Handler static_files = StaticFilesHandler(ServedAssets(options));
  // One call makes the handlers of both pages, and the rows for "/" and "/settings" each take one
  // member of the result. Calling it per row would make the set twice.
  const PageHandlers pages = MakePageHandlers(options);

  // Values go by position: method, path, group, handler, tree, body_limit, own_oversize. The bare
  // false in many rows is tree, written out because a limit follows it. A path in several methods
  // needs a row for each, as /api/dir has for GET, POST and DELETE, and HEAD has rows of its own.
  // "/" ends in a slash but leaves tree false, so it matches that path alone and does not catch
  // unknown ones. The upload and import rows set own_oversize, so their handlers must check
  // Request::body_too_large before looking for form fields; an import's limit is its file cap plus
  // room for the form around it.
  return {
      // ---- /static tree (engine-wide steps only) ----
      {"GET", "/static/", RouteGroup::kStatic, static_files, /*tree=*/true},
      {"HEAD", "/static/", RouteGroup::kStatic, static_files, /*tree=*/true},

      // ---- engine routes: /attachments tree, pages ----
      {"GET", "/attachments/", RouteGroup::kEngine, ServeAttachment, /*tree=*/true},
      {"HEAD", "/attachments/", RouteGroup::kEngine, ServeAttachment, /*tree=*/true},
      {"GET", "/", RouteGroup::kEngine, pages.index},
      {"GET", "/settings", RouteGroup::kEngine, pages.settings},
      // Beside the /api table: no vault needed, its own origin and type guard.
      {"POST", "/api/security/clear-ai", RouteGroup::kEngine, HandleClearAISecrets, false,
       kClearAISecretsBodyLimit * 64},

      // ---- /api table ----
      {"GET", "/api/health", RouteGroup::kApi, health},

      // Setup and UI preferences (work with no vault open below /api/setup/).
      {"GET", "/api/setup/status", RouteGroup::kApi, HandleGetSetupStatus},
      {"POST", "/api/setup/sample", RouteGroup::kApi, OpenSampleVaultHandler(options.SampleVaults)},
      {"GET", "/api/setup/recent", RouteGroup::kApi, HandleGetRecentVaults},
      {"DELETE", "/api/setup/recent", RouteGroup::kApi, HandleForgetRecentVault},
      {"POST", "/api/setup/rename", RouteGroup::kApi, HandleRenameVaultAlias},
      {"POST", "/api/setup/vault", RouteGroup::kApi, HandleSetupVault},
      {"POST", "/api/setup/open", RouteGroup::kApi, HandleOpenVault},
      {"POST", "/api/setup/locale", RouteGroup::kApi, HandleSaveLocale},
      {"GET", "/api/config/ui", RouteGroup::kApi, HandleGetUIConfig},
      {"POST", "/api/config/ui", RouteGroup::kApi, HandleSaveUIConfig},
      // AI configuration.
      {"GET", "/api/config/ai", RouteGroup::kApi, HandleGetAIConfig},
      {"POST", "/api/config/ai", RouteGroup::kApi, HandleSaveAIConfig},
      {"GET", "/api/config/ai/presets", RouteGroup::kApi, HandleGetAIPresets},
      LongRunning({"POST", "/api/config/ai/test", RouteGroup::kApi, HandleTestAIConnection}),
      {"GET", "/api/config/ai/reembed", RouteGroup::kApi, HandleGetReembedProgress},

      // The chat: one streamed turn, the stored conversations, the model picker.
      LongRunning({"POST", "/api/chat", RouteGroup::kApi, HandleChatStream, false, kChatBodyLimit}),
      {"GET", "/api/chat/sessions", RouteGroup::kApi, HandleListChatSessions},
      {"GET", "/api/chat/session", RouteGroup::kApi, HandleGetChatSession},
      {"DELETE", "/api/chat/session", RouteGroup::kApi, HandleDeleteChatSession},
      {"POST", "/api/chat/outcome", RouteGroup::kApi, HandleRecordChatOutcome},
      LongRunning({"POST", "/api/chat/distill", RouteGroup::kApi, HandleDistillChat}),
      {"GET", "/api/chat/models", RouteGroup::kApi, HandleListChatModels},
      // AI document edits: the revised text of a document, never saved here.
      {"POST", "/api/ai/apply-patch", RouteGroup::kApi, HandleApplyPatch, false, kDocumentBodyLimit},
      LongRunning({"POST", "/api/ai/apply-doc", RouteGroup::kApi, HandleApplyDoc, false, kDocumentBodyLimit}),

      // Sticky wall.
      {"GET", "/api/stickies", RouteGroup::kApi, HandleListStickies},
      {"POST", "/api/stickies", RouteGroup::kApi, HandleSaveStickies, false, kStickyWallBodyLimit},
      {"POST", "/api/stickies/revert", RouteGroup::kApi, HandleRevertSticky, false, kStickyCardBodyLimit},
      {"POST", "/api/stickies/create", RouteGroup::kApi, HandleCreateSticky, false, kStickyCardBodyLimit},
      {"POST", "/api/stickies/apply", RouteGroup::kApi, HandleApplyStickyEdit, false, kStickyCardBodyLimit},
      // Handing vault files to the desktop.
      {"POST", "/api/reveal", RouteGroup::kApi, HandleRevealEntry},
      {"POST", "/api/vault/reveal", RouteGroup::kApi, HandleRevealVaultDir},
      {"POST", "/api/open-file", RouteGroup::kApi, HandleOpenAttachment},
      // Document tree and documents.
      {"GET", "/api/dir", RouteGroup::kApi, HandleGetDirTree},
      {"POST", "/api/dir", RouteGroup::kApi, HandleCreateDir},
      {"DELETE", "/api/dir", RouteGroup::kApi, HandleDeleteDir},
      {"POST", "/api/move", RouteGroup::kApi, HandleMoveEntry},
      {"POST", "/api/order", RouteGroup::kApi, HandleSetDirOrder},
      {"POST", "/api/rename", RouteGroup::kApi, HandleRenameEntry},
      {"GET", "/api/doc", RouteGroup::kApi, HandleGetDoc},
      {"POST", "/api/doc", RouteGroup::kApi, HandleSaveDoc, false, kDocumentBodyLimit},
      {"DELETE", "/api/doc", RouteGroup::kApi, HandleDeleteDoc},
      {"POST", "/api/doc/tags", RouteGroup::kApi, HandleSetManualTags},
      {"GET", "/api/doc/recent", RouteGroup::kApi, HandleRecentDocs},
      {"GET", "/api/doc/related", RouteGroup::kApi, HandleRelatedDocs},
      {"GET", "/api/doc/backlinks", RouteGroup::kApi, HandleBacklinks},
      // The current revisions of the items a page has open.
      {"POST", "/api/revisions", RouteGroup::kApi, HandleItemRevisions},
      // Ranked document search, and text search over the files: long-running,
      // so that a search whose client has gone (a later keystroke took its
      // place) stops instead of holding its reader and worker.
      LongRunning({"GET", "/api/search", RouteGroup::kApi, HandleSearch}),
      LongRunning({"GET", "/api/textsearch", RouteGroup::kApi, HandleTextSearch}),
      // Topic graph.
      {"GET", "/api/graph", RouteGroup::kApi, HandleKnowledgeGraph},
      // Monthly reports.
      LongRunning({"GET", "/api/report/monthly", RouteGroup::kApi, HandleMonthlyReport}),
      {"GET", "/api/report/preview", RouteGroup::kApi, HandleMonthlyReportPreview},
      {"GET", "/api/report/months", RouteGroup::kApi, HandleReportMonths},
      // Attachments.
      {"POST", "/api/upload", RouteGroup::kApi, HandleUploadImage, false, kUploadImageBodyLimit, /*own_oversize=*/true},
      {"POST", "/api/upload/file", RouteGroup::kApi, HandleUploadFile, false, kUploadFileBodyLimit, /*own_oversize=*/true},
      // Imports: a body over the cap reaches the handler without its fields.
      // A Markdown import downloads its pictures; the others parse at length.
      LongRunning({"POST", "/api/import", RouteGroup::kApi, HandleImportMarkdown, false,
                   kMaxImportMarkdown + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/pdf", RouteGroup::kApi, HandleImportPDF,
                   false, kMaxImportPDF + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/word", RouteGroup::kApi, HandleImportWord,
                   false, kMaxImportWord + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/excel", RouteGroup::kApi, HandleImportExcel,
                   false, kMaxImportExcel + kImportFormOverhead, /*own_oversize=*/true}),
      // Document favourites.
      {"GET", "/api/favorites", RouteGroup::kApi, HandleListFavorites},
      {"GET", "/api/favorite", RouteGroup::kApi, HandleGetFavorite},
      {"POST", "/api/favorite", RouteGroup::kApi, HandleAddFavorite},
      {"DELETE", "/api/favorite", RouteGroup::kApi, HandleRemoveFavorite},
      // Trash.
      {"GET", "/api/trash", RouteGroup::kApi, HandleListTrash},
      {"POST", "/api/trash/restore", RouteGroup::kApi, HandleRestoreTrash},
      {"POST", "/api/trash/purge", RouteGroup::kApi, HandlePurgeTrash},
      // Index rebuild and image captions.
      {"POST", "/api/index/rebuild", RouteGroup::kApi, HandleRebuildIndex},
      {"GET", "/api/image/caption", RouteGroup::kApi, HandleGetImageCaption},
      {"POST", "/api/image/caption", RouteGroup::kApi, HandleSaveImageCaption},
      LongRunning({"POST", "/api/image/reocr", RouteGroup::kApi, HandleReOCRImage}),
      {"GET", "/api/versions", RouteGroup::kApi, HandleListVersions},
      {"GET", "/api/version", RouteGroup::kApi, HandleGetVersion},
      // The text of an editor whose save was refused may come along.
      {"POST", "/api/version/save", RouteGroup::kApi, HandleSaveVersion, false, kAssetBodyLimit},
      {"POST", "/api/version/restore", RouteGroup::kApi, HandleRestoreVersion},
      {"POST", "/api/version/purge", RouteGroup::kApi, HandlePurgeVersion},
      // Whiteboard, mind-map and sheet libraries, the shape library, asset favourites.
      {"GET", "/api/whiteboards", RouteGroup::kApi, HandleListWhiteboards},
      {"GET", "/api/whiteboard", RouteGroup::kApi, HandleGetWhiteboard},
      {"POST", "/api/whiteboard", RouteGroup::kApi, HandleSaveWhiteboard, false, kAssetBodyLimit},
      {"DELETE", "/api/whiteboard", RouteGroup::kApi, HandleDeleteWhiteboard},
      {"POST", "/api/whiteboard/rename", RouteGroup::kApi, HandleRenameWhiteboard},
      {"POST", "/api/whiteboard/move", RouteGroup::kApi, HandleMoveWhiteboard},
      {"POST", "/api/whiteboard/dir", RouteGroup::kApi, HandleCreateWhiteboardDir},
      {"DELETE", "/api/whiteboard/dir", RouteGroup::kApi, HandleDeleteWhiteboardDir},
      {"GET", "/api/mindmaps", RouteGroup::kApi, HandleListMindmaps},
      {"GET", "/api/mindmap", RouteGroup::kApi, HandleGetMindmap},
      {"POST", "/api/mindmap", RouteGroup::kApi, HandleSaveMindmap, false, kAssetBodyLimit},
      {"DELETE", "/api/mindmap", RouteGroup::kApi, HandleDeleteMindmap},
      {"POST", "/api/mindmap/rename", RouteGroup::kApi, HandleRenameMindmap},
      {"POST", "/api/mindmap/move", RouteGroup::kApi, HandleMoveMindmap},
      {"POST", "/api/mindmap/dir", RouteGroup::kApi, HandleCreateMindmapDir},
      {"DELETE", "/api/mindmap/dir", RouteGroup::kApi, HandleDeleteMindmapDir},
      {"GET", "/api/sheets", RouteGroup::kApi, HandleListSheets},
      {"GET", "/api/sheet", RouteGroup::kApi, HandleGetSheet},
      {"POST", "/api/sheet", RouteGroup::kApi, HandleSaveSheet, false, kAssetBodyLimit},
      {"DELETE", "/api/sheet", RouteGroup::kApi, HandleDeleteSheet},
      {"POST", "/api/sheet/rename", RouteGroup::kApi, HandleRenameSheet},
      {"POST", "/api/sheet/move", RouteGroup::kApi, HandleMoveSheet},
      {"POST", "/api/sheet/dir", RouteGroup::kApi, HandleCreateSheetDir},
      {"DELETE", "/api/sheet/dir", RouteGroup::kApi, HandleDeleteSheetDir},
      {"GET", "/api/whiteboard/library", RouteGroup::kApi, HandleGetWhiteboardLibrary},
      {"POST", "/api/whiteboard/library", RouteGroup::kApi, HandleSaveWhiteboardLibrary, false, kAssetBodyLimit},
      {"GET", "/api/asset/favorites", RouteGroup::kApi, HandleListAssetFavorites},
      {"GET", "/api/asset/favorite", RouteGroup::kApi, HandleGetAssetFavorite},
      {"POST", "/api/asset/favorite", RouteGroup::kApi, HandleAddAssetFavorite},
      {"DELETE", "/api/asset/favorite", RouteGroup::kApi, HandleRemoveAssetFavorite},
  };
}

}  // namespace qel
