/*
 * Looks up message texts by id in a table linked into the program, and builds errors from them.
 * Lookups go through Catalogue(), which opens the table once; a failed open leaves it empty, so
 * every id then counts as missing and stands in for its own text. Find logs a missing id, while
 * Has asks the table directly and stays silent.
 */
#include "localize/catalog.h"

#include <optional>

#include "common/logger.h"
#include "localize/catalog_format.h"
#include "localize/catalog_parse.h"
#include "localize/catalog_test_util.h"

extern "C" {
// These symbols mark the two ends of the embedded blob; their addresses give its start and its
// size.
extern const char qel_catalog_begin[];
extern const char qel_catalog_end[];
}

namespace qel::catalog {

namespace {

struct Loaded {
  PackedCatalogue table;
  Error err;
};

// Process-wide, opened on first use (thread-safe static initialisation) and
// read-only afterwards.
const Loaded& Catalogue() {
  // Never deleted, so lookups still work while other statics are destroyed at exit.
  static const Loaded* loaded = [] {
    auto* l = new Loaded;
    const std::string_view blob(qel_catalog_begin, static_cast<size_t>(qel_catalog_end - qel_catalog_begin));
    if (!l->table.Open(blob)) {
      l->err = Error::New("message catalogue: the packed table is damaged");
      QLOG("%v", l->err);
    }
    return l;
  }();
  return *loaded;
}

// The index of the id, or nothing (logged) when the catalogue lacks it.
std::optional<size_t> Find(std::string_view id) {
  const PackedCatalogue& table = Catalogue().table;
  const size_t i = table.Find(id);
  if (i == table.size()) {
    QLOG("message id %q is missing from the catalogue", id);
    return std::nullopt;
  }
  return i;
}

}  // namespace

std::string Value(std::string_view id, std::string_view locale) {
  const std::optional<size_t> i = Find(id);
  if (!i) return std::string(id);
  const PackedCatalogue& table = Catalogue().table;
  // The match is exact: "en" or "en-us" gets the zh-CN text.
  return std::string(locale == "en-US" ? table.EnUs(*i) : table.ZhCn(*i));
}

Error NewError(std::string_view id) {
  const std::optional<size_t> i = Find(id);
  // A missing id still makes a real error, with the id as both its text and its id().
  return Error::WithCause(i ? std::string(Catalogue().table.ZhCn(*i)) : std::string(id), std::string(id), Error());
}

Error ErrorfArgs(std::string_view id, std::span<const FmtArg> args) {
  if (const std::optional<size_t> i = Find(id)) {
    return FormatError(Catalogue().table.ZhCn(*i), args, std::string(id));
  }
  // Without a text, show the id and the arguments, and still keep the
  // first error argument as the cause.
  std::string format(id);
  // For a missing id "x" with a text and two errors as arguments, the format becomes "x %v %w %v":
  // the first error is the cause, the second is only printed.
  bool cause_taken = false;
  for (const FmtArg& arg : args) {
    const bool cause = !cause_taken && arg.kind() == FmtArg::Kind::kError;
    cause_taken = cause_taken || cause;
    format += cause ? " %w" : " %v";
  }
  return FormatError(format, args, std::string(id));
}

bool Has(std::string_view id) {
  const PackedCatalogue& table = Catalogue().table;
  return table.Find(id) != table.size();
}

void ForEach(const std::function<void(std::string_view id, std::string_view en_us, std::string_view zh_cn)>& fn) {
  const PackedCatalogue& table = Catalogue().table;
  for (size_t i = 0; i < table.size(); ++i) fn(table.Id(i), table.EnUs(i), table.ZhCn(i));
}

void ForEachTranslation(const std::function<void(std::string_view zh_cn, std::string_view en_us)>& fn) {
  const PackedCatalogue& table = Catalogue().table;
  for (size_t i = 0; i < table.rows(); ++i) fn(table.RowZhCn(i), table.RowEnUs(i));
}

Error Load() { return Catalogue().err; }

// Only the parser's verdict is kept; the packed table is not touched.
Error CheckMessagesJson(std::string_view json) { return ParseMessagesJson(json).error(); }

}  // namespace qel::catalog
