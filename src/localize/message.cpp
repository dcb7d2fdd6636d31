/*
 * Fills placeholders in one pass from left to right, building a new string. Message() takes its
 * text from the catalogue and FillPlaceholders() takes it from the caller; both go through Fill(),
 * which asks PlaceholderAt() at each opening brace and copies whatever is not a placeholder byte
 * by byte.
 */
#include "localize/message.h"

#include "common/logger.h"
#include "localize/catalog.h"
#include "localize/message_test_util.h"

namespace qel {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// When a placeholder starts at `at`, its length, with its name in *name.
size_t PlaceholderAt(std::string_view text, size_t at, std::string_view* name) {
  if (text.substr(at, 2) != "{{") return 0;
  size_t i = at + 2;
  while (i < text.size() && IsSpace(text[i])) ++i;
  const size_t name_begin = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  // An empty name is no placeholder, so "{{}}" stays as written.
  if (i == name_begin) return 0;
  *name = text.substr(name_begin, i - name_begin);
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (text.substr(i, 2) != "}}") return 0;
  return i + 2 - at;
}

// `source` names the text in the log line (its id, or the text itself).
std::string Fill(std::string_view text, const Args& args, std::string_view source) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view name;
    // A brace that starts no placeholder is copied alone and the search resumes at the next byte.
    // In "{{{a}}}" the first brace fails, the second starts "{{a}}", and with a = 1 the result is
    // "{1}".
    const size_t len = text[i] == '{' ? PlaceholderAt(text, i, &name) : 0;
    if (len == 0) {
      out += text[i++];
      continue;
    }
    auto it = args.find(std::string(name));
    if (it != args.end()) {
      out += it->second;
    } else {
      QLOG("placeholder %q has no value in %q", name, source);
      out += text.substr(i, len);
    }
    // Skips the placeholder in the source text, so an inserted value is never scanned.
    i += len;
  }
  return out;
}

}  // namespace

std::string FillPlaceholders(std::string_view text, const Args& args) { return Fill(text, args, text); }

std::string Message(std::string_view locale, std::string_view id, const Args& args) {
  return Fill(catalog::Value(id, locale), args, id);
}

}  // namespace qel
