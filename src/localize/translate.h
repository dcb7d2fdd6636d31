// English for the Chinese error texts of the service layer, for replies to
// English requests.
//
// Handlers pass a service error's text through Translate() before they put
// it into a message (localize/message.h); the HTTP layer passes every error
// reply through LocalizeErrorBody(). For a "zh-CN" request both leave every
// text unchanged.
//
// The Chinese-to-English table holds, for every catalogue id whose texts
// have no {{ name }} placeholder, its zh-CN text -> its en-US text, plus the
// rows of localize/catalog/translations.json (Chinese heads of handler texts
// that end in a placeholder, and a few fixed texts). Rows whose key and value
// hold the same number of format verbs (%s, %w, %d, ... and %%) also become
// templates matched against whole texts, the longest pattern first.
#ifndef QEL_LOCALIZE_TRANSLATE_H_
#define QEL_LOCALIZE_TRANSLATE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qel {

// The English form of a Chinese error text when `locale` is "en-US"; the
// text unchanged otherwise:
//  1. the whole text is a key of the table: its value;
//  2. the text before the first ": " is a key: its value, ": ", and the rest
//     translated by these same steps;
//  3. the first template whose pattern matches the whole text: its English
//     text with each verb replaced by the text captured at that position
//     (translated first where the Chinese verb is %w);
//  4. else the text unchanged.
// Only ASCII ": " separates a head from its tail, never the full-width "：".
std::string Translate(std::string_view locale, std::string_view text);

// The rewritten body of an error reply for an English request, or nullopt
// when the body must be sent as it is. It applies when `locale` is "en-US",
// `status` >= 400, `content_type` contains "application/json" and `body` is
// a JSON object whose "error" member is a string that Translate() changes;
// the result is that object with the translated "error", serialised compact
// with members ordered by name. The caller replaces the body and drops any
// Content-Length it set for the old one.
//
// Only replies whose whole body is held in memory are passed here. Streamed
// replies (the chat stream, written through a content provider) are never
// passed, whatever their status: the chat stream words its error event
// itself with Translate().
std::optional<std::string> LocalizeErrorBody(std::string_view locale, int status, std::string_view content_type,
                                             std::string_view body);

// The table behind Translate(), built from (Chinese, English) rows; when a
// key repeats, its first row counts. Read-only once built.
class TranslationTable {
 public:
  explicit TranslationTable(const std::vector<std::pair<std::string, std::string>>& rows);

  // Steps 1-4 of Translate() for an English request.
  std::string ToEnglish(std::string_view text) const;

 private:
  struct Rep;
  std::string ToEnglish(std::string_view text, int depth) const;
  std::shared_ptr<const Rep> rep_;
};

// The shipped table: the catalogue's rows, then those of translations.json.
const TranslationTable& ShippedTranslations();

}  // namespace qel

#endif  // QEL_LOCALIZE_TRANSLATE_H_
