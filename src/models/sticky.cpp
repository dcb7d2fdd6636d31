/*
 * Reads and writes cards as Markdown files with a YAML header, cleans their values, makes their
 * ids and turns them into JSON. A load splits off the header and tries a quick line reader. It
 * falls back to yaml-cpp for whatever that reader refuses, then settles the paired coordinates.
 * SerializeSticky writes mostly in the form the quick reader accepts, so a change to one side
 * usually needs the same change on the other. Reading does not clean: SanitizeSticky and its
 * helpers are a separate step for the caller. The functions keep no state between calls.
 */
#include "models/sticky.h"

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "models/sticky_test_util.h"
#include "models/uiconfig.h"
#include "models/uiconfig_yaml_scalars.h"
#include "models/yaml_fields.h"

namespace qel {

namespace {

// One cap for pixel positions, sizes, grid places, folded indexes, table keys and column widths.
// Positions, sizes and widths above it are lowered to it, while folded indexes and table keys
// above it are dropped.
constexpr int64_t kMaxCoord = 100000;
// Headers larger than this are not parsed (the card is malformed).
constexpr size_t kMaxHeaderSize = 64 * 1024;

bool In(std::string_view s, const auto& table) { return std::find(table.begin(), table.end(), s) != table.end(); }

// --- Reading the header ------------------------------------------------------------

// --- Writing the header ------------------------------------------------------------

// The system's own time stamps ("2026-09-07T09:40") read back as text and
// are written plain; other strings are quoted where a plain scalar would
// read as something else.
bool IsMinuteStamp(std::string_view s) {
  // A 'd' stands for any digit and every other character for itself. Only the shape is tested, so
  // "2026-99-99T99:99" passes too.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

std::string StampScalar(std::string_view s) {
  return IsMinuteStamp(s) ? std::string(s) : uiconfig_internal::YAMLString(s);
}

// The separator is exactly ", " because FastIntList splits on it: {1, 2} becomes "[1, 2]".
std::string IntFlow(const std::vector<int64_t>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(list[i]);
  }
  return out + "]";
}

// A value below lo becomes lo_to, which may lie outside the range: Clamp(-7, -1, 0, kMaxCoord)
// gives -1 for "not placed", and Clamp(-7, 0, 1, kMaxCoord) gives 0 for "default size".
int64_t Clamp(int64_t v, int64_t lo_to, int64_t lo, int64_t hi) {
  if (v < lo) return lo_to;
  return v > hi ? hi : v;
}

}  // namespace

// --- Card files ------------------------------------------------------------------

Result<StickyFrontmatter> SplitStickyFrontmatter(std::string_view text) {
  StickyFrontmatter out;
  size_t eol = text.find('\n');
  // Without any line end, eol is npos and the first line is the whole text. A file of just "---"
  // therefore counts as an unclosed header and not as a body.
  std::string_view first = text.substr(0, eol);
  if (first != "---") {
    out.body = std::string(text);
    return out;
  }
  if (eol == std::string_view::npos) return Error::New("unclosed frontmatter");
  size_t pos = eol + 1;
  // pos may equal the size when the text ends in a line end. The last line is then empty, cannot
  // close the header, and the loop ends at the break.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line == "---") {
      out.has_header = true;
      // The slice runs up to the start of the closing line, so each header line keeps its LF,
      // which ApplyHeaderFast relies on. "---\n---\n" gives an empty header with has_header set.
      out.header = std::string(text.substr(eol + 1, pos - eol - 1));
      if (end != std::string_view::npos) out.body = std::string(text.substr(end + 1));
      return out;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return Error::New("unclosed frontmatter");
}

namespace {

// The header values whose pairs count only together.
struct HeaderPairs {
  // Optional, so that an absent or null key differs from a 0. ParseCardFile copies x and y, or col
  // and row, only when both are there.
  std::optional<double> x;
  std::optional<int64_t> y, col, row;
};

// Reads a header as the card files have always been decoded (see
// models/yaml_fields.h): unknown keys are ignored, a value of the wrong type
// or a repeated key makes the file malformed.
class HeaderReader : public YAMLFieldDecoder {
 public:
  void Header(const YAML::Node& doc, Sticky& card, HeaderPairs& p) {
    Fields(doc, "", [&](std::string_view k, const YAML::Node& v, const std::string& at) {
      int64_t i = 0;
      double f = 0;
      if (k == "list")
        Str(v, card.List, at);
      else if (k == "color")
        Str(v, card.Color, at);
      else if (k == "look")
        Str(v, card.Look, at);
      else if (k == "x" && !v.IsNull())
        Float(v, f, at), p.x = f;
      else if (k == "y" && !v.IsNull())
        Int(v, i, at), p.y = i;
      else if (k == "w")
        Int(v, card.W, at);
      else if (k == "h")
        Int(v, card.H, at);
      else if (k == "col" && !v.IsNull())
        Int(v, i, at), p.col = i;
      else if (k == "row" && !v.IsNull())
        Int(v, i, at), p.row = i;
      else if (k == "pinned")
        Bool(v, card.Pinned, at);
      else if (k == "collapsed")
        Bool(v, card.Collapsed, at);
      else if (k == "folded")
        IntList(v, card.Folded, at);
      else if (k == "colw")
        ColW(v, card.ColW, at);
      else if (k == "archived")
        Bool(v, card.Archived, at);
      else if (k == "created")
        Str(v, card.Created, at);
      else if (k == "updated")
        Str(v, card.Updated, at);
      else if (k == "seq")
        Int(v, card.Seq, at);
      else if (k == "ai_rev")
        Int(v, i, at), card.AIRev = i > 0 ? i : 0;
    });
  }

 private:
  void ColW(const YAML::Node& n, std::map<int64_t, std::vector<int64_t>>& out, const std::string& at) {
    out.clear();
    if (!n.IsNull() && !n.IsMap()) return Fail(at, "not a mapping");
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      // The key arrives as text and is resolved again as a plain scalar, so a word used as a table
      // key makes the whole file malformed.
      Resolved key = uiconfig_internal::ResolvePlain(k);
      if (key.kind != Resolved::kInt) return Fail(sub, "key is not an integer");
      IntList(v, out[key.i], sub);
    });
  }
};

// Applies a header through the YAML reader; false for a malformed one.
bool ApplyHeaderYAML(const std::string& header, Sticky& card, HeaderPairs& p) {
  HeaderReader r;
  try {
    // yaml-cpp reports text it cannot parse by throwing, which ends here as false. The card may be
    // partly filled by then, so the caller must discard it.
    r.Header(YAML::Load(header), card, p);
  } catch (const std::exception&) {
    return false;
  }
  return r.ok();
}

// --- The fast reader ---------------------------------------------------------------
//
// Walls are listed whole and often, and a YAML parse per card costs more
// than everything else of a listing. Headers in the form this system writes
// (one "key: value" line per key, plain scalars, flat lists of integers) are
// read here directly; anything else (quotes, flow mappings, comments, an
// unknown key) goes to the YAML reader. Both read the same values: the fuzz
// tests compare them.

bool IsDecimalInt(std::string_view v) {
  size_t i = v.starts_with('-') ? 1 : 0;
  // 18 digits always fit an int64_t, whose largest value has 19, so no overflow check is needed.
  // Longer numbers are left to the YAML reader.
  if (i >= v.size() || v.size() - i > 18) return false;
  // A leading zero is refused unless it is the only digit: "0" and "-0" pass, "07" goes to the
  // YAML reader, which decides what such a spelling means.
  if (v[i] == '0') return v.size() == i + 1;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

bool FastInt(std::string_view v, int64_t& out) {
  if (!IsDecimalInt(v)) return false;
  return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc();
}

bool FastFloat(std::string_view v, double& out) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    if (!IsDecimalInt(v)) return false;
  } else {
    // Digits are required on both sides of the dot: "12.5" and "-0.5" are read here, while ".5",
    // "12." and exponents are left to the YAML reader.
    if (!IsDecimalInt(v.substr(0, dot)) || dot + 1 >= v.size() || v.size() > 32) return false;
    for (char c : v.substr(dot + 1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

// A plain scalar that can only mean this very text.
bool FastString(std::string_view v) {
  if (v.empty() || v.back() == ':' || v.back() == ' ') return false;
  const unsigned char first = static_cast<unsigned char>(v[0]);
  if (first < 0x80 && !std::isalnum(first)) return false;
  for (size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F ||
          std::string_view("#'\"[]{},&*!|>%@`").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
      // A colon followed by a space would start a mapping in YAML. One inside a word is harmless,
      // so "2026-09-07T09:40" stays on the quick path.
      if (c == ':' && i + 1 < v.size() && v[i + 1] == ' ') return false;
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(v.substr(i), &len);
    // Broken UTF-8, C1 controls, the byte order mark and the Unicode line separators are refused.
    // The last test also refuses everything beyond the basic plane, so a list name with an emoji
    // such as U+1F600 takes the YAML reader.
    if (r == utf8::kRuneError || r < 0xA0 || r == 0xFEFF || r == 0x2028 || r == 0x2029 || r >= 0xFFFE) return false;
    i += len;
  }
  // Words that read as null, booleans or numbers are left to the reader.
  return uiconfig_internal::ResolvePlain(v).kind == uiconfig_internal::Resolved::kString;
}

bool FastIntList(std::string_view v, std::vector<int64_t>& out) {
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  out.clear();
  v = v.substr(1, v.size() - 2);
  if (v.empty()) return true;
  size_t pos = 0;
  for (;;) {
    // Only ", " separates items. "[3, 14]" yields 3 and 14, whereas in "[3,14]" the piece "3,14"
    // is no integer and the list is refused.
    size_t end = v.find(", ", pos);
    int64_t n = 0;
    if (!FastInt(v.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos), n)) return false;
    out.push_back(n);
    if (end == std::string_view::npos) return true;
    pos = end + 2;
  }
}

// 1: read; 0: not in the fast form (use the YAML reader).
bool ApplyHeaderFast(std::string_view header, Sticky& card, HeaderPairs& p) {
  // One bit per entry of kKeys, set once that key has been read. A repeated key gives up here, so
  // that the YAML reader judges the file as it does any repetition.
  uint32_t seen = 0;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    if (eol == std::string_view::npos) return false;
    std::string_view line = header.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    std::string_view k = line.substr(0, colon), v = line.substr(colon + 2);
    static constexpr std::string_view kKeys[] = {"list",     "color",   "look",    "x",      "y",         "w",
                                                 "h",        "col",     "row",     "pinned", "collapsed", "folded",
                                                 "archived", "created", "updated", "seq",    "ai_rev"};
    // The writer quotes this key because YAML 1.1 reads a bare y as a boolean. Both spellings
    // share one bit, so a header with both counts as a repetition.
    if (k == "\"y\"") k = "y";
    size_t index = std::find(std::begin(kKeys), std::end(kKeys), k) - std::begin(kKeys);
    // colw is not in kKeys, so a card with column widths always goes through the YAML reader.
    if (index == std::size(kKeys) || (seen & (1u << index))) return false;
    seen |= 1u << index;
    int64_t i = 0;
    double f = 0;
    bool ok = true;
    if (k == "list" || k == "color" || k == "look" || k == "created" || k == "updated") {
      ok = FastString(v);
      if (ok) {
        std::string& out = k == "list"      ? card.List
                           : k == "color"   ? card.Color
                           : k == "look"    ? card.Look
                           : k == "created" ? card.Created
                                            : card.Updated;
        out = std::string(v);
      }
    } else if (k == "pinned" || k == "collapsed" || k == "archived") {
      ok = v == "true" || v == "false";
      bool& out = k == "pinned" ? card.Pinned : k == "collapsed" ? card.Collapsed : card.Archived;
      if (ok) out = v == "true";
    } else if (k == "x") {
      ok = FastFloat(v, f);
      p.x = f;
    } else if (k == "folded") {
      ok = FastIntList(v, card.Folded);
    } else {
      ok = FastInt(v, i);
      if (k == "y")
        p.y = i;
      else if (k == "col")
        p.col = i;
      else if (k == "row")
        p.row = i;
      else if (k == "w")
        card.W = i;
      else if (k == "h")
        card.H = i;
      else if (k == "seq")
        card.Seq = i;
      else
        card.AIRev = i > 0 ? i : 0;
    }
    // Earlier lines have already changed card and p by now. The caller therefore passes a copy of
    // the card and resets the pairs before it tries again.
    if (!ok) return false;
  }
  return true;
}

std::optional<Sticky> ParseCardFile(std::string_view id, std::string_view bytes, bool fast) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // CR LF becomes LF so that the "---" lines match exactly in files with Windows line ends. A CR
    // on its own is kept.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  Sticky card;
  card.ID = std::string(id);
  Result<StickyFrontmatter> parts = SplitStickyFrontmatter(text);
  if (!parts.ok()) return std::nullopt;
  if (parts->has_header) {
    if (parts->header.size() > kMaxHeaderSize) return std::nullopt;
    HeaderPairs pairs;
    // The quick reader works on a copy, because it may fill some fields before it meets a line it
    // cannot read. The YAML reader then still starts from an untouched card.
    Sticky quick = card;
    if (fast && ApplyHeaderFast(parts->header, quick, pairs)) {
      card = std::move(quick);
    } else {
      pairs = HeaderPairs{};
      if (!ApplyHeaderYAML(parts->header, card, pairs)) return std::nullopt;
    }
    // Half a position is ignored: a header with "x: 40" and no y leaves X and Y at -1, not placed.
    if (pairs.x && pairs.y) card.X = *pairs.x, card.Y = *pairs.y;
    if (pairs.col && pairs.row) card.Col = *pairs.col, card.Row = *pairs.row;
  }
  // Trimming takes off the empty line and the final LF that SerializeSticky puts around the text,
  // so a trimmed text survives a write and a read unchanged.
  card.Text = std::string(utf8::TrimSpace(parts->body));
  return card;
}

}  // namespace

std::optional<Sticky> ParseStickyFile(std::string_view id, std::string_view bytes) {
  return ParseCardFile(id, bytes, /*fast=*/true);
}

namespace sticky_internal {
std::optional<Sticky> ParseStickyFileWithYAML(std::string_view id, std::string_view bytes) {
  return ParseCardFile(id, bytes, /*fast=*/false);
}
}  // namespace sticky_internal

// A key is left out where its absence reads back as the default of Sticky, for example W at 0 or
// Pinned at false. Changing a default in the struct would therefore change the meaning of files
// already written. The color and seq lines are written for every card.
std::string SerializeSticky(const Sticky& c) {
  std::string h;
  auto line = [&h](std::string_view key, const std::string& value) {
    h.append(key).append(": ").append(value).append("\n");
  };
  if (!c.List.empty()) line("list", uiconfig_internal::YAMLString(c.List));
  line("color", uiconfig_internal::YAMLString(c.Color));
  if (!c.Look.empty()) line("look", uiconfig_internal::YAMLString(c.Look));
  // A NaN fails the comparison, so such a card is written without a position.
  if (c.X >= 0 && c.Y >= 0) {
    line("x", uiconfig_internal::YAMLFloat(c.X));
    line("\"y\"", std::to_string(c.Y));
  }
  if (c.W != 0) line("w", std::to_string(c.W));
  if (c.H != 0) line("h", std::to_string(c.H));
  if (c.Col >= 0 && c.Row >= 0) {
    line("col", std::to_string(c.Col));
    line("row", std::to_string(c.Row));
  }
  if (c.Pinned) line("pinned", "true");
  if (c.Collapsed) line("collapsed", "true");
  if (!c.Folded.empty()) line("folded", IntFlow(c.Folded));
  if (!c.ColW.empty()) {
    std::string m = "{";
    for (const auto& [k, v] : c.ColW) {
      // More than the opening brace means that an entry is already there. Tables 0 and 2 give "{0:
      // [120, 80], 2: [200]}".
      if (m.size() > 1) m += ", ";
      m += std::to_string(k) + ": " + IntFlow(v);
    }
    line("colw", m + "}");
  }
  if (c.Archived) line("archived", "true");
  if (!c.Created.empty()) line("created", StampScalar(c.Created));
  if (!c.Updated.empty()) line("updated", StampScalar(c.Updated));
  line("seq", std::to_string(c.Seq));
  if (c.AIRev > 0) line("ai_rev", std::to_string(c.AIRev));

  std::string out = "---\n" + h + "---\n";
  if (!c.Text.empty()) out += "\n" + c.Text + "\n";
  return out;
}

// The id becomes the file name as it stands, so it must already satisfy ValidStickyID.
Error WriteStickyFile(const std::string& dir, std::string_view id, std::string_view bytes) {
  // Created 0600, flushed before the rename, so a crash leaves the old card
  // or the new one.
  return WriteFileAtomic(JoinPath(dir, std::string(id) + ".md"), bytes, 0600);
}

// --- Ids and new cards -------------------------------------------------------------

std::string LowerStickyID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The allowed characters leave out dots and slashes, so an id plus ".md" is always a single name
// inside the wall's directory.
bool ValidStickyID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  const std::string lower = LowerStickyID(id);
  // Windows reserves these names in any case and even with an extension, so "CON.md" could not be
  // an ordinary file there. "com0" and "com10" are not reserved and pass.
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return false;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
      lower[3] <= '9') {
    return false;
  }
  return true;
}

std::string UniqueStickyID(const std::function<bool(const std::string&)>& taken, size_t taken_count) {
  static const char kHex[] = "0123456789abcdef";
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) return "s" + std::to_string(taken_count + 1);
    std::string id;
    for (unsigned char v : b) {
      // The high half of the byte comes first: 0xA7 becomes "a7", and four bytes make eight
      // digits.
      id += kHex[v >> 4];
      id += kHex[v & 15];
    }
    if (!taken(id)) return id;
  }
}

std::string UniqueStickyID(const std::unordered_set<std::string>& taken) {
  return UniqueStickyID([&](const std::string& id) { return taken.count(id) > 0; }, taken.size());
}

std::string RandomStickyColor() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1) return "yellow";
  // 256 is not a multiple of 6, so the first four colours each come up for 43 byte values and the
  // last two for 42, a negligible bias.
  return std::string(kStickyColors[b % kStickyColors.size()]);
}

std::string StickyNow() {
  const TimeValue now = NowLocal();
  // Adding the offset first makes the calendar arithmetic below yield local wall time. The floor
  // drops the seconds, so 09:40:59 gives 09:40.
  const auto local = std::chrono::floor<std::chrono::minutes>(now.instant + std::chrono::seconds(now.offset_seconds));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  char buf[32];
  // The layout has to keep the shape IsMinuteStamp tests for, or stamps would no longer be written
  // by its plain path.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

// --- Sanitisers --------------------------------------------------------------------

std::string SanitizeStickyLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, because the bytes of a multi-byte character are all 0x80
  // or above and pass unchanged. "a\tb" becomes "a b".
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t')
      out += ' ';
    else if (static_cast<unsigned char>(c) >= 0x20)
      out += c;
  }
  return utf8::TruncateRunes(utf8::TrimSpace(out), 80);
}

std::string SanitizeStickyToken(std::string_view text) {
  // The usual value (a time stamp) is short printable ASCII and stays as is.
  if (text.size() <= 64 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '='; })) {
    return std::string(text);
  }
  std::string out;
  size_t i = 0;
  // The length is tested before a character is added, and characters are added whole. With 63
  // bytes held, a four-byte character still goes in and the result has 67.
  while (i < text.size() && out.size() < 64) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (r > 0x20 && r != '=') out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<int64_t> SanitizeFoldedList(const std::vector<int64_t>& list) {
  // The set both sorts and removes repeats, so {5, 3, 5, -1} becomes {3, 5}. If more than 1000
  // remain, the smallest are kept.
  std::set<int64_t> kept;
  for (int64_t v : list) {
    if (v >= 0 && v <= kMaxCoord) kept.insert(v);
  }
  std::vector<int64_t> out(kept.begin(), kept.end());
  if (out.size() > 1000) out.resize(1000);
  return out;
}

std::map<int64_t, std::vector<int64_t>> SanitizeColWMap(const std::map<int64_t, std::vector<int64_t>>& m) {
  std::map<int64_t, std::vector<int64_t>> out;
  for (const auto& [k, widths] : m) {
    // Counts the entries kept, not those seen. The map is walked by ascending key, so the lowest
    // 100 acceptable tables stay.
    if (out.size() >= 100) break;
    if (k < 0 || k > kMaxCoord || widths.empty() || widths.size() > 100) continue;
    std::vector<int64_t> kept;
    bool good = true;
    for (int64_t w : widths) {
      if (w <= 0) good = false;
      kept.push_back(std::min(w, kMaxCoord));
    }
    // One width of 0 or less drops the whole table, since removing just that width would shift the
    // later ones to other columns. {120, 0} is dropped, {120, 200000} becomes {120, 100000}.
    if (good) out[k] = std::move(kept);
  }
  return out;
}

// Builds a fresh card field by field, so a field added to Sticky must be copied here too, or it
// falls back to its default whenever a card is sanitised.
Sticky SanitizeSticky(const Sticky& in) {
  Sticky c;
  c.ID = in.ID;
  c.List = SanitizeStickyLabel(in.List);
  c.Text = utf8::TruncateRunes(utf8::TrimSpace(in.Text), 20000);
  c.Color = In(in.Color, kStickyColors) ? in.Color : "yellow";
  c.Look = In(in.Look, kStickyLooks) ? in.Look : "";
  // NaN counts as not placed.
  if (!(in.X >= 0)) {
    c.X = -1;
  } else {
    // Capped first, then rounded to four decimals: 12.345678 becomes 12.3457 and 250000.5 becomes
    // 100000.
    c.X = std::round(std::min(in.X, static_cast<double>(kMaxCoord)) * 10000) / 10000;
  }
  c.Y = Clamp(in.Y, -1, 0, kMaxCoord);
  c.Col = Clamp(in.Col, -1, 0, kMaxCoord);
  c.Row = Clamp(in.Row, -1, 0, kMaxCoord);
  c.W = Clamp(in.W, 0, 1, kMaxCoord);
  c.H = Clamp(in.H, 0, 1, kMaxCoord);
  c.Pinned = in.Pinned;
  c.Collapsed = in.Collapsed;
  c.Archived = in.Archived;
  c.Folded = SanitizeFoldedList(in.Folded);
  c.ColW = SanitizeColWMap(in.ColW);
  c.Created = SanitizeStickyToken(in.Created);
  c.Updated = SanitizeStickyToken(in.Updated);
  // The place in the wall's order is not taken from the incoming card.
  c.Seq = 0;
  c.AIRev = in.AIRev < 0 ? 0 : in.AIRev;
  return c;
}

// A new field of Sticky belongs in this comparison as well. Left out, a change to it alone would
// count as no change, and IsSanitizedSticky would not notice an unclean value in it.
bool SameStickyContent(const Sticky& a, const Sticky& b) {
  return a.ID == b.ID && a.List == b.List && a.Text == b.Text && a.Color == b.Color && a.Look == b.Look &&
         // X compared as stored: -1 and NaN are told apart like any two values.
         std::memcmp(&a.X, &b.X, sizeof a.X) == 0 && a.Y == b.Y && a.W == b.W && a.H == b.H && a.Col == b.Col &&
         a.Row == b.Row && a.Pinned == b.Pinned && a.Collapsed == b.Collapsed && a.Folded == b.Folded &&
         a.ColW == b.ColW && a.Archived == b.Archived && a.Created == b.Created && a.Updated == b.Updated;
}

bool IsSanitizedSticky(const Sticky& card) { return SameStickyContent(SanitizeSticky(card), card); }

std::vector<Sticky> SanitizeStickies(const std::vector<Sticky>& cards) {
  std::vector<Sticky> out;
  std::unordered_set<std::string> taken;
  const size_t n = std::min(cards.size(), kMaxStickies);
  out.reserve(n);
  taken.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Sticky c = SanitizeSticky(cards[i]);
    // The test for a valid id comes first, so an invalid id is never added to the set. Ids are
    // compared in lower case: of "Ab" and "ab" the first card keeps its id and the second gets a
    // new one.
    if (!ValidStickyID(c.ID) || !taken.insert(LowerStickyID(c.ID)).second) {
      c.ID = UniqueStickyID(taken);
      taken.insert(c.ID);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// --- JSON ----------------------------------------------------------------------------

nlohmann::ordered_json StickyToJSON(const Sticky& c) {
  nlohmann::ordered_json j;
  j["id"] = c.ID;
  j["list"] = c.List;
  j["text"] = c.Text;
  j["color"] = c.Color;
  j["look"] = c.Look;
  // Whole numbers as integers, as the browser has always received them.
  if (std::isfinite(c.X) && c.X == std::floor(c.X) && std::fabs(c.X) < 1e15) {
    // Below 1e15 the cast is exact and far inside the range of int64_t: 12.0 is sent as 12, 12.5
    // goes to the next branch.
    j["x"] = static_cast<int64_t>(c.X);
  } else if (std::isfinite(c.X)) {
    j["x"] = c.X;
  } else {
    // JSON has no NaN or infinity, so such a value is sent as "not placed".
    j["x"] = -1;
  }
  j["y"] = c.Y;
  j["w"] = c.W;
  j["h"] = c.H;
  j["col"] = c.Col;
  j["row"] = c.Row;
  j["pinned"] = c.Pinned;
  j["collapsed"] = c.Collapsed;
  if (!c.Folded.empty()) j["folded"] = c.Folded;
  if (!c.ColW.empty()) {
    // Keys in text order, as JSON objects of maps have always been written.
    std::map<std::string, std::vector<int64_t>> byText;
    // As text, "10" sorts before "2", unlike in the integer map.
    for (const auto& [k, v] : c.ColW) byText[std::to_string(k)] = v;
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : byText) m[k] = v;
    j["colw"] = std::move(m);
  }
  j["archived"] = c.Archived;
  j["created"] = c.Created;
  j["updated"] = c.Updated;
  if (c.AIRev != 0) j["ai_rev"] = c.AIRev;
  return j;
}

}  // namespace qel
