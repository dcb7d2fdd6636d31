#include "service/llm.h"

#include "common/utf8.h"
#include "localize/catalog.h"

namespace qel {

const Error& ErrAINotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417"));
  return *e;
}

const Error& ErrVisionUnsupported() {
  static const Error* e =
      new Error(catalog::NewError("service.error.the_current_text_model_does_not_support_pictures_0e78d7"));
  return *e;
}

const Error& ErrWebSearchUnsupported() {
  static const Error* e =
      new Error(catalog::NewError("service.error.the_current_configuration_does_not_support_netwo_c379a0"));
  return *e;
}

const Error& ErrEmbeddingNotConfigured() {
  static const Error* e =
      new Error(catalog::NewError("service.error.no_embedded_model_configured_semantic_search_clo_05b2ac"));
  return *e;
}

const std::vector<Error>& AIConfigErrors() {
  static const std::vector<Error>* list = new std::vector<Error>{
      ErrAINotConfigured(), ErrVisionUnsupported(), ErrWebSearchUnsupported(), ErrEmbeddingNotConfigured()};
  return *list;
}

std::string previewText(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (utf8::IsSpace(r)) {
      blank = !out.empty();
    } else {
      if (blank) {
        out += ' ';
        ++runes;
        blank = false;
      }
      out.append(text.substr(i, len));
      ++runes;
    }
    i += len;
  }
  if (runes <= n) return out;
  return utf8::TruncateRunes(out, n) + "\xE2\x80\xA6";
}

Result<std::string> ChatModel(const Context& ctx, std::string_view /*purpose*/, std::string_view /*model*/,
                              std::string_view /*system_prompt*/, std::string_view /*prompt*/) {
  if (Error err = ctx.Err()) return err;
  // No provider client exists yet, so no chat slot can be bound.
  return ErrAINotConfigured();
}

}  // namespace qel
