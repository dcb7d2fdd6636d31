// Shared steps of the handlers: error replies worded in the request's
// locale, and strict binding of JSON request members (a member of the wrong
// type fails the binding; it is never converted).
#ifndef QEL_CONTROLLER_REPLY_H_
#define QEL_CONTROLLER_REPLY_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"

namespace qel {

// The locale of the request (the saved UI locale, else Accept-Language).
std::string LocaleOf(const Request& req);

// {"error": text}; `log_error` goes to the access log.
Response ErrorReply(int status, std::string text, std::string log_error = {});
// An error reply worded by a message id in the request's locale.
Response MessageReply(const Request& req, int status, std::string_view id);
// The same for a message whose {{detail}} is the failed operation's text,
// translated for the request's locale and cut of the vault's folder. A
// failure of the client's making (FailureStatus) takes its 4xx in place of
// a 5xx `status`.
Response DetailReply(const Request& req, int status, std::string_view id, const Error& err);
// The same with the failure's own text as the whole message.
Response FailureReply(const Request& req, int status, const Error& err);
// The status for `err` in place of a 5xx `status` when the failure is not
// the server's: 400 for a refused path (IsBadPathError) or data the route
// does not take, 404 for an item that does not exist, 409 for a folder
// that is not empty or a new name another entry holds in another case, 413 for data past its size limit, 507 for a full
// disk. `status` otherwise, and always when it is below 500.
int FailureStatus(const Error& err, int status);
// True when `err` is a save refused by the compare of revisions
// (service/documents/revision.h): the file holds another revision than the
// save's base, or a creation found its name taken.
bool IsRevisionRefusal(const Error& err);
// The 409 of such a refusal: {"error": its text in the request's locale,
// "code": "revision_conflict" or "exists", "revision": the file's current
// revision}, then the members of `extra`.
Response RevisionRefusedReply(const Request& req, const Error& err, std::string_view revision,
                              const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// The optional string member `base_revision` of a save: nullopt when it is
// absent, null or empty; false when it is of another type.
bool BindBaseRevision(const nlohmann::json& obj, std::optional<std::string>* out);

// The text of a success reply's `message`, worded by an api.success. (or
// other api.) id in the request's locale.
std::string SuccessText(const Request& req, std::string_view id);

// One optional member of a JSON object: absent or null leaves `out` as it
// is; the member's type must match, else false.
bool BindText(const nlohmann::json& obj, const char* key, std::string& out);
bool BindBool(const nlohmann::json& obj, const char* key, bool& out);
// A non-negative integer (a float such as 1.0 fails).
bool BindUint(const nlohmann::json& obj, const char* key, uint64_t& out);
// An array of strings.
bool BindTextList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);
// The same for a list that replaces a whole stored set: absent or null fails
// too (an empty array is a list, and clears the set).
bool BindWholeTextList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);

// The JSON object of a request body; false when the body is not one.
bool ParseBodyObject(const Request& req, nlohmann::json* out);

// The string members `keys` of a JSON object body read straight from its
// text, for bodies that carry a long text: what ParseBodyObject and then
// BindText would give (out[i] the member's text, nullopt when it is absent
// or null), without building a value. False when it cannot tell at a
// glance (the body is not valid JSON in valid UTF-8, holds a \u escape, or
// a wanted member is neither a string nor null): the caller then goes the
// ParseBodyObject way, which decides.
bool ReadTextMembers(const Request& req, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string>> out);

// Query `name` read as a decimal integer (a leading sign allowed); `fallback`
// when it is absent, does not parse or lies outside [lo, hi].
int QueryLimit(const Request& req, std::string_view name, int fallback, int lo, int hi);

}  // namespace qel

#endif  // QEL_CONTROLLER_REPLY_H_
