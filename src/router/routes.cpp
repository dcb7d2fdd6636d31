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
  route.long_running = true;
  return route;
}

}  // namespace

Response HealthCheck(const std::string& version) {
  return JSON(200, nlohmann::json{{"status", "ok"}, {"version", version}});
}

std::vector<Route> RouteTable(const RouterOptions& options) {
  // Handlers that need the options capture a copy of what they use: the
  // table outlives the caller's options.
  auto health = [version = options.Version](const Request&) { return HealthCheck(version); };
  const Handler static_files = StaticFilesHandler(ServedAssets(options));
  const PageHandlers pages = MakePageHandlers(options);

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
      {"POST", "/api/security/clear-ai", RouteGroup::kEngine, ClearAISecretsRoute, false,
       kClearAISecretsBodyLimit * 64},

      // ---- /api table ----
      {"GET", "/api/health", RouteGroup::kApi, health},

      // Setup and UI preferences (work with no vault open below /api/setup/).
      {"GET", "/api/setup/status", RouteGroup::kApi, GetSetupStatus},
      {"POST", "/api/setup/sample", RouteGroup::kApi, OpenSampleVaultHandler(options.SampleVaults)},
      {"GET", "/api/setup/recent", RouteGroup::kApi, GetRecentVaults},
      {"DELETE", "/api/setup/recent", RouteGroup::kApi, ForgetRecentVault},
      {"POST", "/api/setup/rename", RouteGroup::kApi, RenameVaultAlias},
      {"POST", "/api/setup/vault", RouteGroup::kApi, [](const Request& req) { return SetupVault(req); }},
      {"POST", "/api/setup/open", RouteGroup::kApi, OpenVault},
      {"POST", "/api/setup/locale", RouteGroup::kApi, SaveLocale},
      {"GET", "/api/config/ui", RouteGroup::kApi, GetUIConfig},
      {"POST", "/api/config/ui", RouteGroup::kApi, [](const Request& req) { return SaveUIConfig(req); }},
      // AI configuration.
      {"GET", "/api/config/ai", RouteGroup::kApi, GetAIConfig},
      {"POST", "/api/config/ai", RouteGroup::kApi, [](const Request& req) { return SaveAIConfig(req); }},
      {"GET", "/api/config/ai/presets", RouteGroup::kApi, GetAIPresets},
      LongRunning({"POST", "/api/config/ai/test", RouteGroup::kApi, TestAIConnection}),
      {"GET", "/api/config/ai/reembed", RouteGroup::kApi, GetReembedProgress},

      // The chat: one streamed turn, the stored conversations, the model picker.
      LongRunning({"POST", "/api/chat", RouteGroup::kApi, ChatStream, false, kChatBodyLimit}),
      {"GET", "/api/chat/sessions", RouteGroup::kApi, ListChatSessions},
      {"GET", "/api/chat/session", RouteGroup::kApi, GetChatSession},
      {"DELETE", "/api/chat/session", RouteGroup::kApi, DeleteChatSession},
      {"POST", "/api/chat/outcome", RouteGroup::kApi, RecordChatOutcome},
      LongRunning({"POST", "/api/chat/distill", RouteGroup::kApi, DistillChat}),
      {"GET", "/api/chat/models", RouteGroup::kApi, ListChatModels},
      // AI document edits: the revised text of a document, never saved here.
      {"POST", "/api/ai/apply-patch", RouteGroup::kApi, ApplyPatch, false, kDocumentBodyLimit},
      LongRunning({"POST", "/api/ai/apply-doc", RouteGroup::kApi, ApplyDoc, false, kDocumentBodyLimit}),

      // Sticky wall.
      {"GET", "/api/stickies", RouteGroup::kApi, ListStickies},
      {"POST", "/api/stickies", RouteGroup::kApi, SaveStickiesHandler, false, kStickyWallBodyLimit},
      {"POST", "/api/stickies/revert", RouteGroup::kApi, RevertSticky, false, kStickyCardBodyLimit},
      {"POST", "/api/stickies/create", RouteGroup::kApi, CreateSticky, false, kStickyCardBodyLimit},
      {"POST", "/api/stickies/apply", RouteGroup::kApi, ApplyStickyEdit, false, kStickyCardBodyLimit},
      // Handing vault files to the desktop.
      {"POST", "/api/reveal", RouteGroup::kApi, RevealEntry},
      {"POST", "/api/vault/reveal", RouteGroup::kApi, RevealVaultDirRoute},
      {"POST", "/api/open-file", RouteGroup::kApi, OpenAttachmentRoute},
      // Document tree and documents.
      {"GET", "/api/dir", RouteGroup::kApi, GetDirTree},
      {"POST", "/api/dir", RouteGroup::kApi, CreateDir},
      {"DELETE", "/api/dir", RouteGroup::kApi, DeleteDir},
      {"POST", "/api/move", RouteGroup::kApi, MoveEntry},
      {"POST", "/api/order", RouteGroup::kApi, SetDirOrder},
      {"POST", "/api/rename", RouteGroup::kApi, RenameEntry},
      {"GET", "/api/doc", RouteGroup::kApi, GetDoc},
      {"POST", "/api/doc", RouteGroup::kApi, SaveDoc, false, kDocumentBodyLimit},
      {"DELETE", "/api/doc", RouteGroup::kApi, DeleteDoc},
      {"POST", "/api/doc/tags", RouteGroup::kApi, SetManualTags},
      {"GET", "/api/doc/recent", RouteGroup::kApi, RecentDocs},
      {"GET", "/api/doc/related", RouteGroup::kApi, RelatedDocs},
      {"GET", "/api/doc/backlinks", RouteGroup::kApi, Backlinks},
      // The current revisions of the items a page has open.
      {"POST", "/api/revisions", RouteGroup::kApi, ItemRevisions},
      // Ranked document search, and text search over the files: long-running,
      // so that a search whose client has gone (a later keystroke took its
      // place) stops instead of holding its reader and worker.
      LongRunning({"GET", "/api/search", RouteGroup::kApi, [](const Request& req) { return Search(req); }}),
      LongRunning({"GET", "/api/textsearch", RouteGroup::kApi, [](const Request& req) { return TextSearch(req); }}),
      // Topic graph.
      {"GET", "/api/graph", RouteGroup::kApi, KnowledgeGraph},
      // Monthly reports.
      LongRunning({"GET", "/api/report/monthly", RouteGroup::kApi, MonthlyReportRoute}),
      {"GET", "/api/report/preview", RouteGroup::kApi, MonthlyReportPreviewRoute},
      {"GET", "/api/report/months", RouteGroup::kApi, ReportMonths},
      // Attachments.
      {"POST", "/api/upload", RouteGroup::kApi, UploadImage, false, kUploadImageBodyLimit, /*own_oversize=*/true},
      {"POST", "/api/upload/file", RouteGroup::kApi, UploadFile, false, kUploadFileBodyLimit, /*own_oversize=*/true},
      // Imports: a body over the cap reaches the handler without its fields.
      // A Markdown import downloads its pictures; the others parse at length.
      LongRunning({"POST", "/api/import", RouteGroup::kApi, ImportMarkdown, false,
                   kMaxImportMarkdown + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/pdf", RouteGroup::kApi, [](const Request& req) { return ImportPDF(req); },
                   false, kMaxImportPDF + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/word", RouteGroup::kApi, [](const Request& req) { return ImportWord(req); },
                   false, kMaxImportWord + kImportFormOverhead, /*own_oversize=*/true}),
      LongRunning({"POST", "/api/import/excel", RouteGroup::kApi, [](const Request& req) { return ImportExcel(req); },
                   false, kMaxImportExcel + kImportFormOverhead, /*own_oversize=*/true}),
      // Document favourites.
      {"GET", "/api/favorites", RouteGroup::kApi, ListFavorites},
      {"GET", "/api/favorite", RouteGroup::kApi, GetFavorite},
      {"POST", "/api/favorite", RouteGroup::kApi, AddFavorite},
      {"DELETE", "/api/favorite", RouteGroup::kApi, RemoveFavorite},
      // Trash.
      {"GET", "/api/trash", RouteGroup::kApi, ListTrash},
      {"POST", "/api/trash/restore", RouteGroup::kApi, RestoreTrash},
      {"POST", "/api/trash/purge", RouteGroup::kApi, PurgeTrash},
      // Index rebuild and image captions.
      {"POST", "/api/index/rebuild", RouteGroup::kApi, RebuildIndex},
      {"GET", "/api/image/caption", RouteGroup::kApi, GetImageCaptionRoute},
      {"POST", "/api/image/caption", RouteGroup::kApi, SaveImageCaption},
      LongRunning({"POST", "/api/image/reocr", RouteGroup::kApi, ReOCRImage}),
      {"GET", "/api/versions", RouteGroup::kApi, ListVersionsRoute},
      {"GET", "/api/version", RouteGroup::kApi, GetVersionRoute},
      // The text of an editor whose save was refused may come along.
      {"POST", "/api/version/save", RouteGroup::kApi, SaveVersion, false, kAssetBodyLimit},
      {"POST", "/api/version/restore", RouteGroup::kApi, RestoreVersionRoute},
      {"POST", "/api/version/purge", RouteGroup::kApi, PurgeVersion},
      // Whiteboard, mind-map and sheet libraries, the shape library, asset favourites.
      {"GET", "/api/whiteboards", RouteGroup::kApi, ListWhiteboards},
      {"GET", "/api/whiteboard", RouteGroup::kApi, GetWhiteboard},
      {"POST", "/api/whiteboard", RouteGroup::kApi, SaveWhiteboard, false, kAssetBodyLimit},
      {"DELETE", "/api/whiteboard", RouteGroup::kApi, DeleteWhiteboard},
      {"POST", "/api/whiteboard/rename", RouteGroup::kApi, RenameWhiteboard},
      {"POST", "/api/whiteboard/move", RouteGroup::kApi, MoveWhiteboard},
      {"POST", "/api/whiteboard/dir", RouteGroup::kApi, CreateWhiteboardDir},
      {"DELETE", "/api/whiteboard/dir", RouteGroup::kApi, DeleteWhiteboardDir},
      {"GET", "/api/mindmaps", RouteGroup::kApi, ListMindmaps},
      {"GET", "/api/mindmap", RouteGroup::kApi, GetMindmap},
      {"POST", "/api/mindmap", RouteGroup::kApi, SaveMindmap, false, kAssetBodyLimit},
      {"DELETE", "/api/mindmap", RouteGroup::kApi, DeleteMindmap},
      {"POST", "/api/mindmap/rename", RouteGroup::kApi, RenameMindmap},
      {"POST", "/api/mindmap/move", RouteGroup::kApi, MoveMindmap},
      {"POST", "/api/mindmap/dir", RouteGroup::kApi, CreateMindmapDir},
      {"DELETE", "/api/mindmap/dir", RouteGroup::kApi, DeleteMindmapDir},
      {"GET", "/api/sheets", RouteGroup::kApi, ListSheets},
      {"GET", "/api/sheet", RouteGroup::kApi, GetSheet},
      {"POST", "/api/sheet", RouteGroup::kApi, SaveSheet, false, kAssetBodyLimit},
      {"DELETE", "/api/sheet", RouteGroup::kApi, DeleteSheet},
      {"POST", "/api/sheet/rename", RouteGroup::kApi, RenameSheet},
      {"POST", "/api/sheet/move", RouteGroup::kApi, MoveSheet},
      {"POST", "/api/sheet/dir", RouteGroup::kApi, CreateSheetDir},
      {"DELETE", "/api/sheet/dir", RouteGroup::kApi, DeleteSheetDir},
      {"GET", "/api/whiteboard/library", RouteGroup::kApi, GetWhiteboardLibrary},
      {"POST", "/api/whiteboard/library", RouteGroup::kApi, SaveWhiteboardLibrary, false, kAssetBodyLimit},
      {"GET", "/api/asset/favorites", RouteGroup::kApi, ListAssetFavorites},
      {"GET", "/api/asset/favorite", RouteGroup::kApi, GetAssetFavorite},
      {"POST", "/api/asset/favorite", RouteGroup::kApi, AddAssetFavorite},
      {"DELETE", "/api/asset/favorite", RouteGroup::kApi, RemoveAssetFavorite},
  };
}

}  // namespace qel
