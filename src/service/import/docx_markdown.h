// A parsed Word document (service/import/docx.h) as the Markdown text of the
// imported document: a title from the file name, headings one level below
// it, body paragraphs with their line breaks, bullet and numbered lists with
// their numbers computed from the numbering definitions, pipe tables, bold
// and italic as emphasis, colour and highlight as <span> elements, external
// links, and pictures, whose references a callback gives while rendering;
// footnotes and endnotes as Markdown footnotes ("[^1]" where the reference
// stands, "[^1]: text" after the blocks), numbered in the order of their
// first reference.
//
// Text from the document is written with a backslash before "<" and "&", so
// that it never becomes HTML; the renderer's own <span> and <br> are the
// only markup.
#ifndef QEL_SERVICE_IMPORT_DOCX_MARKDOWN_H_
#define QEL_SERVICE_IMPORT_DOCX_MARKDOWN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/import/docx.h"

namespace qel {

// A picture's relationship id -> the reference to write, or nothing to
// leave the picture out.
using docxPictureFn = std::function<std::optional<std::string>(const std::string& rel_id)>;
// A note reference -> the footnote reference to write ("[^2]"), or nothing
// to leave it out.
using docxNoteFn = std::function<std::optional<std::string>(const docxInline& ref)>;

// The document: "# " and the upload's base name (without extension; left
// out when blank), then the blocks, parts separated by a blank line, ending
// in one "\n".
std::string docxMarkdown(std::string_view upload_name, const docxDoc& doc, const docxPictureFn& picture);

// The marker of a numbered item: the level's text (of level 0 when the
// level has no definition; "%<level+1>." when blank) with each "%N" written
// as level N-1's number: its start + its count - 1 in its format.
std::string formatListMarker(const docxDoc& doc, int num_id, int level, const std::map<int, int>& counters);
// "decimal", "lowerRoman", "upperLetter", "chineseCounting", ... ; unknown
// names (and "bullet") in decimal digits.
std::string formatListNumber(std::string_view format, int64_t n);
// Roman numerals for 1 to 3999, else decimal.
std::string romanNumber(int64_t n, bool upper);
// Bijective base 26 from `first` ('a' or 'A'): 1 a, 26 z, 27 aa; decimal below 1.
std::string alphaNumber(int64_t n, char first);
// Chinese numerals for 1 to 9999 (十一, 二十, 一百零一, 一千零一十), else decimal.
std::string chineseNumber(int64_t n);

// A table through renderMarkdownTable: filler cells and continued vertical
// merges empty, other cells their paragraphs' text joined by "<br>".
std::string renderDocxTable(const docxTable& table, const docxPictureFn& picture, const docxNoteFn& note = {});

// Inlines as Markdown, line breaks written as `line_break`: pictures as
// "![](ref)", runs of text with one link as "[...](link)", note references
// as `note` gives them (left out without it). Empty texts are dropped; a
// text joins the text before it when bold, italic, colour, highlight and
// link are the same.
std::string renderDocxInlines(const std::vector<docxInline>& inlines, const docxPictureFn& picture,
                              std::string_view line_break, const docxNoteFn& note = {});
// wrapEmphasis inside a <span style="color: #..;background-color: #..;">
// when there is a colour or a highlight and the text is not blank.
std::string wrapInline(std::string_view text, bool bold, bool italic, std::string_view color,
                       std::string_view highlight);
// Document text with "<" and "&" escaped, and with "**", "*" or "***" around
// its core: leading and trailing white space and punctuation stay outside
// the markers (" Note: " -> " **Note**: ").
std::string wrapEmphasis(std::string_view text, bool bold, bool italic);

// A link destination as Markdown reads it back: as it is, or in <...> (with
// "<", ">" and line ends percent-encoded) when it holds white space or an
// unbalanced parenthesis.
std::string markdownLinkDestination(std::string_view link);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_DOCX_MARKDOWN_H_
