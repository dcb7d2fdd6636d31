#include "controller/reply.h"

#include "common/locale.h"
#include "localize/message.h"
#include "localize/translate.h"

namespace qel {

using json = nlohmann::json;

std::string LocaleOf(const Request& req) { return RequestLocale(req.Header("Accept-Language")); }

Response ErrorReply(int status, std::string text, std::string log_error) {
  Response res = JSON(status, json{{"error", std::move(text)}});
  res.log_error = std::move(log_error);
  return res;
}

Response MessageReply(const Request& req, int status, std::string_view id) {
  return ErrorReply(status, Message(LocaleOf(req), id));
}

Response DetailReply(const Request& req, int status, std::string_view id, const Error& err) {
  const std::string locale = LocaleOf(req);
  return ErrorReply(status, Message(locale, id, {{"detail", Translate(locale, err.message())}}), err.message());
}

bool BindText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool BindBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool BindUint(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  return false;
}

}  // namespace qel
