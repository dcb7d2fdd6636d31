/*
 * Turns a parsed document into Markdown in one pass over its blocks. docxMarkdown collects
 * finished parts, holds list lines back until something else closes the list, and joins the parts
 * with blank lines at the end. Text goes through renderDocxInlines, which merges runs of one
 * format and then adds emphasis, spans and links from the inside out. Two pieces of state run
 * through the pass: the list counters, which outlive an interrupted list, and NoteList, which
 * numbers notes as their references are rendered. So blocks must be rendered in document order and
 * the note definitions appended last.
 */
#include "service/import/docx_markdown.h"

#include <re2/re2.h>

#include "common/utf8.h"
#include "service/import/import_text.h"
#include "service/import/markdown_table.h"

namespace qel {

namespace {

bool IsBlankText(std::string_view s) { return utf8::TrimSpace(s).empty(); }

// Document text as Markdown text: a backslash before "<" and "&".
void AppendDocxText(std::string& out, std::string_view text) {
  // Going byte by byte is enough: both characters are ASCII, and no byte of a longer UTF-8
  // sequence equals them.
  for (char c : text) {
    if (c == '<' || c == '&') out += '\\';
    out += c;
  }
}

// A formatting field added to docxInline belongs here too, else mergeInlineViews joins runs that
// differ in it and keeps only the first one's value.
bool SameDocxFormat(const docxInline& a, const docxInline& b) {
  return a.bold == b.bold && a.italic == b.italic && a.color == b.color && a.highlight == b.highlight &&
         a.link == b.link;
}

// The level's definition: its own, else level 0's; nothing without either.
const docxLvl* FindDocxLevel(const docxDoc& doc, int num_id, int level) {
  auto table = doc.numLvls.find(num_id);
  if (table == doc.numLvls.end()) return nullptr;
  auto it = table->second.find(level);
  // The pointer returned leads into doc.numLvls and is good only while that map stands unchanged.
  if (it == table->second.end()) it = table->second.find(0);
  return it == table->second.end() ? nullptr : &it->second;
}

// A body paragraph's rendered text as Markdown lines: trimmed, each line
// without its trailing blanks and with its leading marker escaped, joined
// by hard breaks; every line after the first begins with `indent`. Empty
// when the text is blank.
std::string ParagraphLines(std::string_view rendered, std::string_view indent) {
  // Trimming first means that neither the first nor the last line is empty, so no hard break
  // stands at either end.
  const std::string_view text = utf8::TrimSpace(rendered);
  std::string joined;
  if (text.empty()) return joined;
  joined.reserve(text.size() + 1);
  size_t start = 0;
  // The last line ends at text.size(), which puts start one past it: "a\nb" has lines at 0 and 2,
  // then start is 4 and the loop ends.
  for (bool first = true; start <= text.size(); first = false) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!first) {
      joined += "  \n";
      joined += indent;
    }
    appendEscapedLine(joined, line);
    start = end + 1;
  }
  return joined;
}

// The notes of one rendering: numbered by first reference, a note without
// content never referenced.
class NoteList {
 public:
  explicit NoteList(const docxDoc& doc) : doc_(doc) {}

  std::optional<std::string> Ref(const docxInline& ref) {
    const std::vector<docxPara>* note = docxNoteOf(doc_, ref);
    if (note == nullptr) return std::nullopt;
    auto it = numbers_.find(note);
    if (it == numbers_.end()) {
      // A note without content is not stored, so it takes no number and the next note with content
      // gets it.
      bool content = false;
      for (const docxPara& p : *note) content = content || docxParaHasContent(doc_, p);
      if (!content) return std::nullopt;
      // Pushed first, so that the size is the new number: the first note gets 1 and stands at
      // index 0, where Append looks for it.
      order_.push_back(note);
      it = numbers_.emplace(note, order_.size()).first;
    }
    return "[^" + std::to_string(it->second) + "]";
  }

  // The definitions, in number order: "[^n]: " and the note's paragraphs,
  // those after the first indented below it.
  void Append(std::vector<std::string>& parts, const docxPictureFn& picture) const {
    for (size_t i = 0; i < order_.size(); ++i) {
      std::string def = "[^" + std::to_string(i + 1) + "]: ";
      bool first = true;
      for (const docxPara& p : *order_[i]) {
        // No note callback is passed, so references inside a note are left out and no note is
        // added while this loop runs.
        const std::string text = ParagraphLines(renderDocxInlines(p.inlines, picture, "\n"), "    ");
        if (text.empty()) continue;
        // Blank paragraphs are skipped above, so the flag and not the position tells which
        // paragraph follows the label directly.
        if (!first) def += "\n\n    ";
        def += text;
        first = false;
      }
      parts.push_back(std::move(def));
    }
  }

 private:
  // Kept by reference, and the notes below by address: the document must outlive the list, and its
  // notes must not move meanwhile.
  const docxDoc& doc_;
  std::map<const std::vector<docxPara>*, size_t> numbers_;
  std::vector<const std::vector<docxPara>*> order_;
};

}  // namespace

std::string romanNumber(int64_t n, bool upper) {
  if (n < 1 || n >= 4000) return std::to_string(n);
  // Taken greedily from the largest value; the subtractive pairs have rows of their own, so no
  // digit is a special case. 1994 takes M (994 left), CM (94), XC (4) and IV.
  static const std::pair<int, const char*> kTable[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"},
                                                       {90, "XC"},  {50, "L"},   {40, "XL"}, {10, "X"},   {9, "IX"},
                                                       {5, "V"},    {4, "IV"},   {1, "I"}};
  std::string out;
  for (const auto& [value, letters] : kTable) {
    while (n >= value) {
      out += letters;
      n -= value;
    }
  }
  return upper ? out : utf8::AsciiLower(out);
}

std::string alphaNumber(int64_t n, char first) {
  if (n < 1) return std::to_string(n);
  std::string out;
  while (n > 0) {
    // There is no zero digit, so n is lowered first to map 1-26 onto 0-25. 27 becomes 26:
    // remainder 0 gives "a", and the quotient 1 goes round again as 0, another "a". The lowest
    // digit comes first, hence the insertion at the front.
    --n;
    out.insert(out.begin(), static_cast<char>(first + n % 26));
    n /= 26;
  }
  return out;
}

std::string chineseNumber(int64_t n) {
  if (n < 1 || n > 9999) return std::to_string(n);
  static const char* const kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  if (n < 10) return kDigits[n];
  if (n < 100) {
    // From 10 to 19 the leading 一 is dropped: 11 is 十一, but 21 is 二十一. The loop for larger numbers
    // keeps it, as in 一百一十 for 110.
    std::string out = n / 10 > 1 ? kDigits[n / 10] : "";
    out += "十";
    if (n % 10 != 0) out += kDigits[n % 10];
    return out;
  }
  static const char* const kUnits[] = {"", "十", "百", "千"};
  const int digits[] = {static_cast<int>(n / 1000), static_cast<int>(n / 100 % 10), static_cast<int>(n / 10 % 10),
                        static_cast<int>(n % 10)};
  // n is at least 100 here, so a digit other than zero is found at index 1 at the latest.
  int top = 0;
  while (digits[top] == 0) ++top;
  std::string out;
  for (int i = top; i < 4; ++i) {
    if (digits[i] == 0) continue;
    // A run of zeros is written once, and only when another digit follows: 1001 is 一千零一, 2000 just
    // 二千.
    if (i > top && digits[i - 1] == 0) out += "零";
    out += kDigits[digits[i]];
    out += kUnits[3 - i];
  }
  return out;
}

std::string formatListNumber(std::string_view format, int64_t n) {
  if (format == "lowerRoman" || format == "upperRoman") return romanNumber(n, format == "upperRoman");
  if (format == "lowerLetter" || format == "upperLetter") return alphaNumber(n, format == "upperLetter" ? 'A' : 'a');
  static const std::string_view kChinese[] = {"chineseCounting",      "chineseCountingThousand",
                                              "ideographTraditional", "ideographZodiac",
                                              "ideographDigital",     "ideographLegalTraditional",
                                              "japaneseCounting",     "koreanCounting",
                                              // LibreOffice writes its "一, 二, 三" lists so.
                                              "taiwaneseCounting",    "taiwaneseCountingThousand"};
  for (std::string_view name : kChinese) {
    if (format == name) return chineseNumber(n);
  }
  return std::to_string(n);
}

std::string formatListMarker(const docxDoc& doc, int num_id, int level, const std::map<int, int>& counters) {
  const docxLvl* own = FindDocxLevel(doc, num_id, level);
  std::string text = own != nullptr ? own->lvlText : "";
  // Placeholders count levels from 1 and the code from 0, so level 1 with a blank text gets "%2.".
  if (IsBlankText(text)) text = "%" + std::to_string(level + 1) + ".";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" at the end, or before anything but 1 to 9, is copied as it stands.
    if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
      out += text[i];
      continue;
    }
    const int of = text[i + 1] - '1';
    ++i;
    const docxLvl* def = FindDocxLevel(doc, num_id, of);
    std::string format = "bullet";
    int64_t start = 1;
    if (def != nullptr) {
      format = def->numFmt.empty() ? "decimal" : def->numFmt;
      start = def->start == 0 ? 1 : def->start;
    }
    auto count = counters.find(of);
    // A level not counted yet shows its start, as if at its first item. With start 3 and a count
    // of 2 the number is 3 + 2 - 1 = 4.
    out += formatListNumber(format, start + (count == counters.end() ? 1 : count->second) - 1);
  }
  return out;
}

std::string wrapEmphasis(std::string_view text, bool bold, bool italic) {
  std::string out;
  if ((!bold && !italic) || IsBlankText(text)) {
    AppendDocxText(out, text);
    return out;
  }
  // Markdown may not read asterisks as emphasis when a blank or punctuation stands just inside
  // them, so both are moved out.
  auto outside = [](char32_t r) { return utf8::IsSpace(r) || utf8::IsPunct(r); };
  size_t lead = 0;
  while (lead < text.size()) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(lead), &len);
    if (!outside(r)) break;
    lead += len;
  }
  // The tail: the last run of such code points, found going forwards.
  size_t core_end = lead;
  // core_end ends up just past the last code point that belongs inside. In " Note: " lead is 1 and
  // core_end 5, so the pieces are " ", "Note" and ": ". Punctuation in the middle stays in the
  // core.
  for (size_t pos = lead; pos < text.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(pos), &len);
    pos += len;
    if (!outside(r)) core_end = pos;
  }
  if (core_end == lead) {
    AppendDocxText(out, text);
    return out;
  }
  const std::string_view marker = bold && italic ? "***" : bold ? "**" : "*";
  AppendDocxText(out, text.substr(0, lead));
  out += marker;
  AppendDocxText(out, text.substr(lead, core_end - lead));
  out += marker;
  AppendDocxText(out, text.substr(core_end));
  return out;
}

std::string wrapInline(std::string_view text, bool bold, bool italic, std::string_view color,
                       std::string_view highlight) {
  std::string emphasised = wrapEmphasis(text, bold, italic);
  if ((color.empty() && highlight.empty()) || IsBlankText(text)) return emphasised;
  std::string style;
  if (!color.empty()) style += "color: " + std::string(color) + ";";
  if (!highlight.empty()) style += "background-color: " + std::string(highlight) + ";";
  return "<span style=\"" + style + "\">" + emphasised + "</span>";
}

std::string markdownLinkDestination(std::string_view link) {
  bool angle = false;
  int open = 0;
  for (char c : link) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and pass for control
    // characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
      angle = true;
    } else if (c == '(') {
      ++open;
    } else if (c == ')' && --open < 0) {
      // The flag stays set when a later "(" brings the count back to zero, so "a)b(" is caught
      // too.
      angle = true;
    }
  }
  if (open != 0) angle = true;
  if (!angle) return std::string(link);
  std::string out = "<";
  for (char c : link) {
    if (c == '<' || c == '>' || c == '\n' || c == '\r') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out + ">";
}

namespace {

// An inline of mergeDocxInlines's list, without a copy of a text that
// merges with no other: a run's text can be tens of MB.
struct MergedInline {
  // Points into the caller's list, which must outlive this; after a merge it is the first run,
  // whose format stands for all.
  const docxInline* in;
  std::optional<std::string> joined;  // the texts of the runs it merged
  // May view the object's own string, so take it only once the vector around it has stopped
  // growing: moving a short string moves its characters.
  std::string_view text() const { return joined ? std::string_view(*joined) : std::string_view(in->text); }
};

std::vector<MergedInline> mergeInlineViews(const std::vector<docxInline>& inlines) {
  std::vector<MergedInline> out;
  for (const docxInline& in : inlines) {
    if (in.kind == docxInline::kText) {
      if (in.text.empty()) continue;
      // Without the merge, bold "a" and bold "b" would give "**a****b**". Empty texts are dropped
      // before this, so they keep no neighbours apart.
      if (!out.empty() && out.back().in->kind == docxInline::kText && SameDocxFormat(*out.back().in, in)) {
        MergedInline& last = out.back();
        if (!last.joined) last.joined = last.in->text;
        *last.joined += in.text;
        continue;
      }
    }
    out.push_back({&in, std::nullopt});
  }
  return out;
}

// wrapInline, appended to `out`.
void appendInline(std::string& out, std::string_view text, const docxInline& format) {
  // Plain text is escaped straight into out, without the temporary strings of wrapInline.
  if (!format.bold && !format.italic && format.color.empty() && format.highlight.empty()) {
    AppendDocxText(out, text);
  } else {
    out += wrapInline(text, format.bold, format.italic, format.color, format.highlight);
  }
}

}  // namespace

std::string renderDocxInlines(const std::vector<docxInline>& inlines, const docxPictureFn& picture,
                              std::string_view line_break, const docxNoteFn& note) {
  const std::vector<MergedInline> merged = mergeInlineViews(inlines);
  std::string out;
  for (size_t i = 0; i < merged.size(); ++i) {
    const docxInline& in = *merged[i].in;
    if (in.kind == docxInline::kPicture) {
      if (std::optional<std::string> ref = picture(in.imgRel)) out += "![](" + markdownLinkDestination(*ref) + ")";
    } else if (in.kind == docxInline::kBreak) {
      out += line_break;
    } else if (in.kind == docxInline::kNote) {
      // Calling an empty std::function would throw, so it is tested first.
      if (std::optional<std::string> ref = note ? note(in) : std::nullopt) out += *ref;
    } else if (!in.link.empty()) {
      std::string label;
      size_t j = i;
      // Runs of different formats under one link share a label. The first round matches, as
      // merged[i] passes the same test, so i never steps back. A picture, break or note ends the
      // label.
      for (; j < merged.size() && merged[j].in->kind == docxInline::kText && merged[j].in->link == in.link; ++j) {
        appendInline(label, merged[j].text(), *merged[j].in);
      }
      i = j - 1;
      std::string_view trimmed = utf8::TrimSpace(label);
      if (!trimmed.empty()) out += "[" + std::string(trimmed) + "](" + markdownLinkDestination(in.link) + ")";
    } else {
      appendInline(out, merged[i].text(), in);
    }
  }
  return out;
}

std::string renderDocxTable(const docxTable& table, const docxPictureFn& picture, const docxNoteFn& note) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(table.rows.size());
  for (const std::vector<docxCell>& row : table.rows) {
    std::vector<std::string>& cells = rows.emplace_back();
    cells.reserve(row.size());
    for (const docxCell& cell : row) {
      std::string text;
      // Such cells stay as empty text, so that the cells after them keep their column.
      if (!cell.padded && cell.vmerge != 2) {
        for (const docxPara& p : cell.paras) {
          const std::string one(utf8::TrimSpace(renderDocxInlines(p.inlines, picture, "<br>", note)));
          if (one.empty()) continue;
          if (!text.empty()) text += "<br>";
          text += one;
        }
      }
      cells.push_back(std::move(text));
    }
  }
  return renderMarkdownTable(rows);
}

std::string docxMarkdown(std::string_view upload_name, const docxDoc& doc, const docxPictureFn& picture) {
  std::vector<std::string> parts;
  const std::string title = importDocTitle(upload_name);
  if (!title.empty()) parts.push_back("# " + title);
  std::vector<std::string> pending;  // lines of the list being written
  // Must run before another part is pushed, else the list would come out after the text that
  // follows it.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string list;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) list += '\n';
      list += pending[i];
    }
    parts.push_back(std::move(list));
    pending.clear();
  };
  static const RE2 plain_marker(R"(^\d+[.)]$)");
  // Kept for the whole document and untouched by flush, so a list interrupted after item 3 goes on
  // with 4.
  std::map<int, std::map<int, int>> counters;  // numbering id -> level -> count
  NoteList notes(doc);
  const docxNoteFn note = [&notes](const docxInline& ref) { return notes.Ref(ref); };
  for (const docxBlock& block : doc.blocks) {
    if (block.table) {
      flush();
      std::string table = renderDocxTable(*block.table, picture, note);
      if (!table.empty()) parts.push_back(std::move(table));
      continue;
    }
    if (!block.para) continue;
    const docxPara& p = *block.para;
    if (p.heading > 0) {
      flush();
      // (A line break in a heading is a space.)
      const std::string text(utf8::TrimSpace(renderDocxInlines(p.inlines, picture, " ", note)));
      // The title takes level 1, so heading 1 gets two marks; 5 and 6 both get six, the most
      // Markdown has.
      if (!text.empty()) parts.push_back(std::string(std::min(p.heading + 1, 6), '#') + " " + text);
      continue;
    }
    if (p.numID == -1) {
      flush();
      // The trimmed text: a break at either end (a page break before the
      // text, say) leaves no empty line behind.
      std::string text = ParagraphLines(renderDocxInlines(p.inlines, picture, "\n", note), "");
      if (!text.empty()) parts.push_back(std::move(text));
      continue;
    }
    const std::string text(utf8::TrimSpace(renderDocxInlines(p.inlines, picture, "<br>", note)));
    // Comes before the counting, so an empty item uses up no number.
    if (text.empty()) continue;
    const docxLvl* def = FindDocxLevel(doc, p.numID, p.ilvl);
    const std::string format = def == nullptr ? "bullet" : def->numFmt.empty() ? "decimal" : def->numFmt;
    const std::string indent(4 * static_cast<size_t>(p.ilvl), ' ');
    if (format == "bullet") {
      pending.push_back(indent + "- " + text);
      continue;
    }
    std::map<int, int>& levels = counters[p.numID];
    // The item's own level goes up and deeper ones are forgotten, so items at levels 0, 1, 1, 0, 1
    // get 1, 1, 2, 2, 1. formatListMarker reads these counts and must come after.
    ++levels[p.ilvl];
    levels.erase(levels.upper_bound(p.ilvl), levels.end());
    const std::string marker = formatListMarker(doc, p.numID, p.ilvl, levels);
    if (RE2::FullMatch(marker, plain_marker)) {
      pending.push_back(indent + marker + " " + text);
    } else {
      // Markdown knows no such list marker ("I)", "1.1."), so the item becomes a paragraph with
      // the marker directly before its text.
      flush();
      parts.push_back(marker + text);
    }
  }
  flush();
  notes.Append(parts, picture);
  // Put together part by part, each let go once copied: a long text is
  // held about twice at most.
  size_t size = 1;
  // Two for each separator and one for the last line end: slightly more than needed, so the
  // reserved string does not grow while it is filled.
  for (const std::string& part : parts) size += part.size() + 2;
  std::string out;
  // A single part is moved instead of copied, and the loop then starts past it. Without parts the
  // result is just "\n".
  if (parts.size() == 1) {
    out = std::move(parts[0]);
  } else {
    out.reserve(size);
  }
  for (size_t i = parts.size() == 1 ? 1 : 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
    // The swap frees the memory at once; clear() would keep the capacity.
    std::string().swap(parts[i]);
  }
  out += '\n';
  return out;
}

}  // namespace qel
