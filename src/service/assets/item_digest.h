// Text snapshots of the vault's visual items, for the model and for the
// text search: a mind map as an indented outline of its nodes, a
// whiteboard as its labelled shapes, arrows and free text, a sheet as its
// visible cells row by row. Made afresh from the item's bytes on each use;
// every snapshot is bounded (see the limits below).
//
//   Result<mindmapOutlineNode> root = ParseMindmapRoot(bytes);
//   std::string outline = mindmapOutlineOf(*root);   // "- 项目\n  - 目标 ..."
#ifndef QEL_SERVICE_ASSETS_ITEM_DIGEST_H_
#define QEL_SERVICE_ASSETS_ITEM_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

// The outline stops growing once it holds this many bytes.
inline constexpr size_t kOutlineMaxBytes = 24000;
// Every snapshot is cut to this many runes.
inline constexpr size_t kSnapshotRunes = 6000;
// A node's note shows this many runes.
inline constexpr size_t kNoteRunes = 200;
// The sheet digest reads rows 0 to 199 and columns 0 to 39.
inline constexpr int kDigestRows = 200;
inline constexpr int kDigestCols = 40;
// Nodes deeper than this are left out of a parsed mind map: a file written
// elsewhere may nest without bound, and every consumer walks the tree.
inline constexpr int kMaxMindmapDepth = 1000;

// ---- Mind maps ---------------------------------------------------------------

// The part of a stored mind-map node read here ("data": {"text",
// "richText", "icon", "note"}, "children").
struct mindmapOutlineNode {
  struct NodeData {
    std::string Text;
    bool RichText = false;
    std::vector<std::string> Icon;
    std::string Note;
  } Data;
  std::vector<mindmapOutlineNode> Children;

  // The node's text without markup (when rich, or holding "<": tags become
  // blanks and entities are decoded), white space collapsed.
  std::string plainText() const;
  // "  [图标: a, b]" and "  [备注: ...]" (note cut to kNoteRunes); empty
  // without icon and note.
  std::string attrSuffix() const;
};

// The member "root" of a mind-map file (an empty node without one). An
// error when the bytes are not a JSON object or a read field has the wrong
// type.
Result<mindmapOutlineNode> ParseMindmapRoot(std::string_view bytes);

// Appends `node` and its subtree, pre-order, two blanks per depth level:
// "- text  [suffix]\n", "（空节点）" for a node without text. Stops (before
// a node) once `out` holds more than kOutlineMaxBytes.
void writeMindmapOutline(std::string& out, int depth, const mindmapOutlineNode& node);

// The outline of the whole map without its final line end, cut to
// kSnapshotRunes with "\n…（导图过大，其余节点已截断）".
std::string mindmapOutlineOf(const mindmapOutlineNode& root);

// ---- Whiteboards -------------------------------------------------------------

// The part of a whiteboard element read here.
struct wbDigestElement {
  std::string ID;
  std::string Type;
  bool IsDeleted = false;
  std::string Text;
  std::string ContainerID;
  bool HasStart = false;  // startBinding is an object
  std::string StartID;    // its elementId
  bool HasEnd = false;
  std::string EndID;
};

// The member "elements" of a whiteboard file (none without one). An error
// when the bytes are not a JSON object or a read field has the wrong type.
Result<std::vector<wbDigestElement>> ParseWhiteboardElements(std::string_view bytes);

// Labelled shapes, arrows between them, free text and the count of
// unnamed shapes; the empty-board sentence when there is none of these.
std::string buildWhiteboardDigest(const std::vector<wbDigestElement>& elements);

// ---- Sheets ------------------------------------------------------------------

// The text a cell's raw JSON value shows: "" for nothing or null, a
// string's decoded text, any other value as written.
std::string rawCellText(std::string_view raw);

// The display text `m` when not empty, else rawCellText of the raw value;
// white space collapsed.
std::string sheetCellText(std::string_view m, std::string_view raw);

// One sheet of a sheet file, as read here.
struct SheetCell {
  int64_t r = 0;
  int64_t c = 0;
  std::string m;    // the display text
  std::string raw;  // the raw value as written ("" when absent)
};
struct SheetData {
  std::string name;
  std::vector<SheetCell> cells;
};

// The sheets of a sheet file ({"data": [{"name", "celldata": [{"r", "c",
// "v": {"v", "m"}}]}]}); an error when it does not read as that shape.
Result<std::vector<SheetData>> ParseSheetFile(std::string_view bytes);

// Each sheet's visible cells of rows 0-199 and columns 0-39, one line per
// row ("a | b"); "" when the bytes do not parse or hold no sheet.
std::string sheetDigestOf(std::string_view bytes);

}  // namespace qel

#endif  // QEL_SERVICE_ASSETS_ITEM_DIGEST_H_
