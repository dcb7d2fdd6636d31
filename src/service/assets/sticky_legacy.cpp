// The older forms of the sticky wall, converted into personal/sticky at the
// first sticky operation that finds them: a folder 便签 of card files (renamed
// into place), or one file 便签.md holding the whole wall under "## " list
// headings with a "<!-- sticky key=value ... -->" line per card (converted
// through a temporary folder, then backed up). Every step can be interrupted;
// a later run finishes the work.
#include <charconv>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "service/assets/sticky.h"

namespace qel {

namespace {

// True only when the whole of s is a number that fits; one leading '+' is dropped first because
// from_chars does not accept it. After a failure out may still have changed: "12px" stores 12 and
// returns false, so a caller that needs a default must set it after the call.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The pieces are views into s, so the text behind s must outlive them. Empty pieces are kept:
// "a,,b" gives "a", "" and "b", and an empty s gives one empty piece, so the result is never
// empty.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// Pieces that are not integers, the single empty piece of an empty value included, are dropped one
// by one: "3,x,5" passes 3 and 5 on to SanitizeFoldedList.
std::vector<int64_t> ParseFoldedList(std::string_view text) {
  std::vector<int64_t> out;
  for (std::string_view piece : Split(text, ',')) {
    int64_t v = 0;
    if (ParseInt(utf8::TrimSpace(piece), v)) out.push_back(v);
  }
  return SanitizeFoldedList(out);
}

// Reads entries of the form index:width x width, separated by commas. "2:100x80,5:60" gives 2 ->
// {100, 80} and 5 -> {60} before SanitizeColWMap. When an index is repeated, the last good entry
// wins.
std::map<int64_t, std::vector<int64_t>> ParseColWMap(std::string_view text) {
  std::map<int64_t, std::vector<int64_t>> out;
  for (std::string_view entry : Split(text, ',')) {
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    int64_t index = 0;
    if (!ParseInt(utf8::TrimSpace(entry.substr(0, colon)), index)) continue;
    std::vector<int64_t> widths;
    // One bad width drops the whole entry, since leaving out only that width would shift the later
    // ones to other positions: "2:100xax80" stores nothing for 2.
    bool good = true;
    for (std::string_view w : Split(entry.substr(colon + 1), 'x')) {
      int64_t v = 0;
      if (!ParseInt(utf8::TrimSpace(w), v)) good = false;
      widths.push_back(v);
    }
    if (good) out[index] = std::move(widths);
  }
  return SanitizeColWMap(out);
}

// Spaces around the comment are allowed, but it must open and close on the same line.
// ParseStickyComment does not test for the marker itself, so this check decides what starts a
// card.
bool IsCommentLine(std::string_view line) {
  std::string_view t = utf8::TrimSpace(line);
  return t.starts_with("<!-- sticky") && t.ends_with("-->");
}

// Renames the legacy file to "<file>.bak" (or ".bak.<stamp>" when that
// exists) and reports where the file now is.
std::string BackupLegacyStickyFile(const VaultPaths& paths) {
  const std::string legacy = StickyPath(paths);
  std::string target = legacy + ".bak";
  // On POSIX a rename replaces an existing target, so an earlier backup would be lost without the
  // stamped name.
  if (FileExists(target)) {
    std::string stamp = FormatFileStamp(NowLocal());  // 20261008-094454
    target = legacy + ".bak." + stamp;
  }
  if (int r = CurrentFileSystem().rename(legacy, target); r < 0) {
    QLOG("[sticky] rename legacy sticky file failed: %v", ErrnoError("rename " + legacy + " " + target, -r));
    // The legacy file stays where it is; the next EnsureStickyMigrated finds it beside the new
    // folder and tries the backup again.
    return legacy;
  }
  return target;
}

}  // namespace

namespace sticky_internal {

// Splits the inside of the comment at white space and reads each field as key=value. Unknown keys
// are ignored, missing ones leave the member as Sticky sets it up, and a repeated key takes its
// last value. Text and List are left to ParseStickies.
Sticky ParseStickyComment(std::string_view line_in) {
  std::string_view line = utf8::TrimSpace(line_in);
  if (line.starts_with("<!--")) line.remove_prefix(4);
  if (line.ends_with("-->")) line.remove_suffix(3);
  line = utf8::TrimSpace(line);
  Sticky c;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && utf8::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !utf8::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    std::string_view field = line.substr(start, i - start);
    size_t eq = field.find('=');
    // Skips the word "sticky" itself and any other field without '='. The scan has already moved
    // past the field, so the loop still advances.
    if (field.empty() || eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    auto flag = [&] { return value == "1" || value == "true"; };
    auto integer = [&](int64_t& out, int64_t fallback) {
      // The fallback is assigned after the failed parse because ParseInt may have stored the
      // leading digits: "col=3a" ends as -1, not 3.
      if (!ParseInt(value, out)) out = fallback;
    };
    if (key == "id")
      c.ID = std::string(value);
    else if (key == "color")
      c.Color = std::string(value);
    else if (key == "look")
      c.Look = std::string(value);
    else if (key == "x") {
      if (!ParseFloat(value, c.X)) c.X = -1;
    } else if (key == "y")
      integer(c.Y, -1);
    else if (key == "col")
      integer(c.Col, -1);
    else if (key == "row")
      integer(c.Row, -1);
    else if (key == "w")
      integer(c.W, 0);
    else if (key == "h")
      integer(c.H, 0);
    else if (key == "pinned")
      c.Pinned = flag();
    else if (key == "collapsed")
      c.Collapsed = flag();
    else if (key == "archived")
      c.Archived = flag();
    else if (key == "folded")
      c.Folded = ParseFoldedList(value);
    else if (key == "colw")
      c.ColW = ParseColWMap(value);
    else if (key == "created")
      c.Created = std::string(value);
    else if (key == "updated")
      c.Updated = std::string(value);
  }
  return c;
}

// Goes through the file line by line: a "## " heading sets the list for the cards after it, a
// sticky comment opens a card, and the lines below it become its text until the next heading,
// comment or the end. Lines outside a card are dropped, and cards before the first heading get an
// empty list.
std::vector<Sticky> ParseStickies(std::string_view bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  std::vector<Sticky> out;
  std::string list;
  std::optional<Sticky> current;
  // Views into `text`, which must therefore not change once the loop below has started.
  std::vector<std::string_view> lines;
  auto finish = [&] {
    if (!current) return;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined.append(lines[i]);
    }
    current->Text = std::string(utf8::TrimSpace(joined));
    out.push_back(std::move(*current));
    // Moving the card out leaves the optional engaged; without the reset the next finish would add
    // a second, moved-from card.
    current.reset();
    lines.clear();
  };
  for (std::string_view line : Split(text, '\n')) {
    if (line.starts_with("## ")) {
      finish();
      list = std::string(utf8::TrimSpace(line.substr(3)));
    } else if (IsCommentLine(line)) {
      finish();
      current = ParseStickyComment(line);
      current->List = list;
    } else if (current) {
      lines.push_back(line);
    }
  }
  // The last card has no heading or comment after it to close it.
  finish();
  return out;
}

Result<bool> EnsureStickyMigrated(const VaultPaths& paths) {
  const std::string dir = StickyDir(paths);
  const std::string legacy_dir = LegacyStickyDir(paths);
  const std::string legacy_file = StickyPath(paths);
  // The folder only gets this name by a rename of a complete one, so its presence means the cards
  // are already converted. A legacy file still beside it is from a run that stopped before the
  // backup, and is moved away without being read again.
  if (IsDir(dir)) {
    if (IsDir(legacy_dir)) QLOG("[sticky] both %s and legacy dir exist, ignoring legacy dir", dir);
    if (FileExists(legacy_file)) QLOG("[sticky] finished pending legacy backup: %s", BackupLegacyStickyFile(paths));
    return false;
  }
  if (IsDir(legacy_dir)) {
    if (int r = CurrentFileSystem().rename(legacy_dir, dir); r < 0) {
      return Errorf("rename legacy sticky dir: %w", ErrnoError("rename " + legacy_dir + " " + dir, -r));
    }
    QLOG("[sticky] renamed legacy sticky dir -> %s", dir);
    if (FileExists(legacy_file)) QLOG("[sticky] finished pending legacy backup: %s", BackupLegacyStickyFile(paths));
    return true;
  }
  Result<std::string> bytes = ReadFile(legacy_file);
  if (!bytes.ok()) {
    // Neither a folder nor a legacy file: there is nothing to convert, and no folder is created
    // here.
    if (IsError(bytes.error(), kErrNotExist)) return false;
    return Errorf("read legacy sticky file: %w", bytes.error());
  }
  std::vector<Sticky> cards = SanitizeStickies(ParseStickies(*bytes));
  // Numbered from 0 after sanitising, so the wall order follows the order of the cards that
  // remain.
  for (size_t i = 0; i < cards.size(); ++i) cards[i].Seq = static_cast<int64_t>(i);

  const std::string temp = JoinPath(paths.PersonalDir, ".sticky-migrate-tmp");
  // Leftovers of an interrupted run must go first: mkdir fails on an existing folder, and old card
  // files would be published with the new ones.
  if (Error err = RemoveTree(temp)) return Errorf("clear sticky migrate temp: %w", err);
  if (int r = CurrentFileSystem().mkdir(temp, 0755); r < 0) {
    return Errorf("create sticky migrate temp: %w", ErrnoError("mkdir " + temp, -r));
  }
  // Best effort: a temporary folder left behind is cleared by the next
  // migration before it starts.
  auto drop_temp = [&] { (void)RemoveTree(temp); };
  for (const Sticky& card : cards) {
    if (Error err = WriteFileAtomic(JoinPath(temp, card.ID + ".md"), SerializeSticky(card), 0644)) {
      drop_temp();
      return Errorf("write migrated sticky %s: %w", card.ID, err);
    }
  }
  // Publishes all cards in one step. Until this succeeds the legacy file is untouched, so any
  // failure above simply makes the next call start again from it.
  if (int r = CurrentFileSystem().rename(temp, dir); r < 0) {
    drop_temp();
    return Errorf("publish sticky dir: %w", ErrnoError("rename " + temp + " " + dir, -r));
  }
  // Only after the publish: with the legacy file moved away earlier, an interruption in between
  // would leave the next run nothing to convert. A failed backup does not undo the migration.
  const std::string backup = BackupLegacyStickyFile(paths);
  QLOG("[sticky] migrated legacy wall: %d cards -> %s (backup: %s)", cards.size(), dir, backup);
  return true;
}

}  // namespace sticky_internal

}  // namespace qel
