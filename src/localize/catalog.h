// The message catalogue: every text a user can see in an error, a desktop
// menu or a sample vault's name, by message id, in "zh-CN" and "en-US".
//
//   catalog::Value("vault.chineseSample", "en-US")           "Chinese Sample"
//   catalog::NewError("service.error.…")                     zh-CN text, with id
//   catalog::Errorf("service.error.move_failed_w_96613e", err)
//                                                            "移动失败: " + err,
//                                                            err kept as cause
//
// Errors made below the HTTP handlers always carry the zh-CN text; English
// replies are produced at the edge (localize/translate.h).
//
// Ids are dotted and lower case and begin with the layer that uses them
// (service.error., api.error., api.<area>., model.db., desktop.menu.,
// desktop.pdf., vault.). Ids under service.error. and api.error. read
// <prefix><slug>_<hash>: the slug is the English meaning in lower-case words
// joined by "_" (at most 48 characters), the hash the first six hex digits of
// the SHA-1 of the zh-CN text.
//
// The catalogue is the JSON file localize/catalog/messages.json, checked and
// packed at build time into a sorted table (localize/catalog_format.h) that
// lookups search where it lies: nothing is parsed at start. It never changes
// and is read from any thread without locking.
//
// An id missing from the catalogue is a programming error. It does not end
// the process: it logs one line and the id itself stands in for the text.
#ifndef QEL_LOCALIZE_CATALOG_H_
#define QEL_LOCALIZE_CATALOG_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace qel::catalog {

// The id's text in `locale` ("en-US"; anything else reads as "zh-CN"). An
// entry without that locale's member gives "".
std::string Value(std::string_view id, std::string_view locale);

// An error whose text is the id's zh-CN text and whose id() is `id`.
Error NewError(std::string_view id);

// The id's zh-CN text used as a format with the verbs of common/format.h;
// the first %w argument becomes the cause of the result. Named like
// qel::Errorf but takes an id: call it qualified, catalog::Errorf(...).
Error ErrorfArgs(std::string_view id, std::span<const FmtArg> args);
template <typename... Args>
Error Errorf(std::string_view id, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfArgs(id, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return ErrorfArgs(id, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// True when the catalogue has the id.
bool Has(std::string_view id);

// Calls fn for every entry, in id order (a member the entry lacks is "").
void ForEach(const std::function<void(std::string_view id, std::string_view en_us, std::string_view zh_cn)>& fn);

// Checks the packed catalogue once; the error (the same one on every call),
// or ok. Start-up treats an error as fatal; after one every lookup falls
// back to the id.
Error Load();

// Calls fn for every row of localize/catalog/translations.json (Chinese,
// English), in the file's key order.
void ForEachTranslation(const std::function<void(std::string_view zh_cn, std::string_view en_us)>& fn);

}  // namespace qel::catalog

#endif  // QEL_LOCALIZE_CATALOG_H_
