/*
 * Copies an HTTP library request into the program's own type and reads its body under a size
 * limit. The header checks tell whether there is a body and how long it claims to be; ReadBody
 * uses that length to refuse or drop a body early, then counts the bytes that actually arrive.
 * FromLibrary must run before DisarmLibraryRequest, which erases Accept-Encoding from the
 * original.
 */
#include "router/library_request.h"

#include <charconv>
#include <string>
#include <system_error>

namespace qel {

bool LibraryReadsBody(const httplib::Request& req) {
  const bool del = req.method == "DELETE";
  if (!del && req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  const bool has_length = req.has_header("Content-Length");
  if (!has_length && !req.has_header("Transfer-Encoding")) return false;
  return !del || has_length;
}

bool CarriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

std::optional<size_t> DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  size_t value = 0;
  // The number must fill the whole text: "12" gives 12, while "12x", "-1" and a value too large
  // for size_t all count as no length.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Request FromLibrary(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  req.query.insert(in.params.begin(), in.params.end());
  for (const auto& [name, value] : in.headers) req.headers.emplace(name, value);
  req.remote_addr = in.remote_addr;
  req.local_port = in.local_port > 0 ? in.local_port : 0;
  return req;
}

void DisarmLibraryRequest(const httplib::Request& req) {
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  auto [begin, end] = mutable_req.headers.equal_range("Accept-Encoding");
  mutable_req.headers.erase(begin, end);
}

BodyOutcome ReadBody(const httplib::Request& hreq, const httplib::ContentReader& reader, std::optional<size_t> limit,
                     Request& req) {
  // Without a limit nothing is kept: the first byte starts dropping, yet the outcome is still
  // kRead and body_too_large stays unset.
  const size_t keep = limit.value_or(0);
  const std::optional<size_t> declared = DeclaredLength(hreq);
  if (declared && *declared > keep) {
    if (limit) req.body_too_large = true;
    if (*declared > kMaxDiscardedBody) return BodyOutcome::kUnread;
  }

  size_t total = 0;
  bool dropping = declared && *declared > keep;
  // Counts real bytes, so a chunked body without a length is held to the limit too. With a limit
  // of 10, chunks of 6 and 6 make 12, and dropping starts at the second. A total above
  // kMaxDiscardedBody returns false, which stops the reader and ends in kBroken.
  auto account = [&](size_t n) {
    total += n;
    if (total > keep) {
      if (limit) req.body_too_large = true;
      dropping = true;
    }
    return total <= kMaxDiscardedBody;
  };

  bool ok = false;
  if (hreq.is_multipart_form_data()) {
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          if (!dropping) req.parts.push_back({part.name, part.filename, part.content_type, ""});
          return true;
        },
        [&](const char* data, size_t n) {
          if (!account(n)) return false;
          if (!dropping && !req.parts.empty()) req.parts.back().content.append(data, n);
          return true;
        });
  } else {
    if (declared && !dropping) req.body.reserve(*declared);
    ok = reader([&](const char* data, size_t n) {
      if (!account(n)) return false;
      if (!dropping) req.body.append(data, n);
      return true;
    });
  }
  if (!ok) return BodyOutcome::kBroken;
  if (dropping) {
    // Bytes stored before the limit was crossed go too, so no cut-off body is left in the request.
    req.body.clear();
    req.parts.clear();
    return limit ? BodyOutcome::kDiscarded : BodyOutcome::kRead;
  }
  return BodyOutcome::kRead;
}

}  // namespace qel
