#include "localize/catalog.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/logger.h"

extern "C" {
extern const char qel_catalog_messages_begin[];
extern const char qel_catalog_messages_end[];
extern const char qel_catalog_translations_begin[];
extern const char qel_catalog_translations_end[];
}

namespace qel::catalog {

namespace {

struct Entry {
  std::string en_us;
  std::string zh_cn;
};

// Ordered, with lookups by string_view.
using Table = std::map<std::string, Entry, std::less<>>;

Result<Table> ParseTable(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("message catalogue: not valid JSON");
  if (!doc.is_object()) return Error::New("message catalogue: not a JSON object");
  Table table;
  for (const auto& [id, value] : doc.items()) {
    if (!value.is_object()) return qel::Errorf("message catalogue: entry %q is not an object", id);
    Entry entry;
    for (auto [name, field] : {std::pair{"en-US", &entry.en_us}, std::pair{"zh-CN", &entry.zh_cn}}) {
      auto it = value.find(name);
      if (it == value.end()) continue;
      if (!it->is_string()) return qel::Errorf("message catalogue: %s of %q is not a string", name, id);
      *field = it->get<std::string>();
    }
    table.emplace(id, std::move(entry));
  }
  return table;
}

struct Loaded {
  Table table;
  Error err;
};

// Process-wide, built on first use (thread-safe static initialisation) and
// read-only afterwards.
const Loaded& Catalogue() {
  static const Loaded* loaded = [] {
    auto* l = new Loaded;
    Result<Table> parsed = ParseTable(EmbeddedMessagesJson());
    if (parsed.ok()) {
      l->table = std::move(parsed).value();
    } else {
      l->err = parsed.error();
      QLOG("%v", l->err);
    }
    return l;
  }();
  return *loaded;
}

const Entry* Find(std::string_view id) {
  const Table& table = Catalogue().table;
  auto it = table.find(id);
  if (it == table.end()) {
    QLOG("message id %q is missing from the catalogue", id);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

std::string Value(std::string_view id, std::string_view locale) {
  const Entry* e = Find(id);
  if (e == nullptr) return std::string(id);
  return locale == "en-US" ? e->en_us : e->zh_cn;
}

Error NewError(std::string_view id) {
  const Entry* e = Find(id);
  return Error::WithCause(e ? e->zh_cn : std::string(id), std::string(id), Error());
}

Error ErrorfArgs(std::string_view id, std::span<const FmtArg> args) {
  if (const Entry* e = Find(id)) return FormatError(e->zh_cn, args, std::string(id));
  // Without a text, show the id and the arguments, and still keep the
  // first error argument as the cause.
  std::string format(id);
  bool cause_taken = false;
  for (const FmtArg& arg : args) {
    const bool cause = !cause_taken && arg.kind() == FmtArg::Kind::kError;
    cause_taken = cause_taken || cause;
    format += cause ? " %w" : " %v";
  }
  return FormatError(format, args, std::string(id));
}

bool Has(std::string_view id) { return Catalogue().table.contains(id); }

void ForEach(const std::function<void(std::string_view id, std::string_view en_us, std::string_view zh_cn)>& fn) {
  for (const auto& [id, e] : Catalogue().table) fn(id, e.en_us, e.zh_cn);
}

Error Load() { return Catalogue().err; }

Error CheckMessagesJson(std::string_view json) { return ParseTable(json).error(); }

std::string_view EmbeddedMessagesJson() {
  return std::string_view(qel_catalog_messages_begin,
                          static_cast<size_t>(qel_catalog_messages_end - qel_catalog_messages_begin));
}

std::string_view EmbeddedTranslationsJson() {
  return std::string_view(qel_catalog_translations_begin,
                          static_cast<size_t>(qel_catalog_translations_end - qel_catalog_translations_begin));
}

}  // namespace qel::catalog
