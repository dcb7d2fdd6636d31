// The request and reply types that route handlers see. They carry no trace
// of the HTTP library underneath, so controllers include only this header.
//
//   Response GetThing(const Request& req) {
//     std::string id = req.Query("id");
//     if (id.empty()) return JSON(400, {{"error", "..."}});
//     return JSON(200, {{"id", id}});
//   }
#ifndef QEL_COMMON_HTTP_H_
#define QEL_COMMON_HTTP_H_

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace qel {

// Orders header names without regard to ASCII case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header name -> value; a name may repeat (Set-Cookie, Vary).
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;
// Decoded query parameter name -> value, in the order of the query.
using QueryParams = std::multimap<std::string, std::string>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string target;  // the request target exactly as received
  QueryParams query;
  HttpHeaders headers;
  std::string body;                                // the body, unless it is multipart
  std::vector<FormPart> parts;                     // the parts of a multipart/form-data body
  std::map<std::string, std::string> path_params;  // "filepath" for tree routes
  std::string remote_addr;
  // The port of this server the request came in on; 0 for a request that
  // came from no socket (one made in the process).
  int local_port = 0;

  // The request's context. On a long-running route (Route::long_running)
  // it ends when the client goes away while the handler runs (it closes
  // the connection: a closed page, the stop button) or the server stops,
  // and in any case once the handler has returned. Elsewhere it never ends.
  // Work that calls out (a model, a download) or may take long (parsing an
  // import) runs under it, or under a child of it with its own time limit,
  // and stops when it ends.
  Context ctx = Context::Background();

  // Set by the server when the long-running routes already hold all the
  // workers they may: the handler is not run and the reply is 429.
  bool long_share_full = false;

  // Set by the server when the bodies of plain routes already hold all the
  // workers they may while they arrive: the body is not read, the handler
  // is not run and the reply is 503.
  bool body_share_full = false;

  // Set by the server when the body had not arrived whole by the request's
  // deadline (a client that trickles it): the handler is not run and the
  // reply is 408.
  bool body_late = false;

  // Set by the server when the body was longer than the route allows: the
  // route's handler is not run and the reply is 413, unless the route
  // takes such requests itself (they then arrive with no body and no
  // parts).
  bool body_too_large = false;
  // Set by the server when the body could not be read whole (a form that
  // does not parse, a connection cut short): the handler is not run and the
  // reply is 400.
  bool body_unreadable = false;

  // First value; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Value of the first cookie with this name over all Cookie headers
  // (surrounding double quotes removed); empty when absent.
  std::string Cookie(std::string_view name) const;
  // The raw query (the target after the first "?"); empty when none.
  std::string_view RawQuery() const;
  // The first part of a multipart body named `name` that carries a file
  // name (a part without one is a plain form value); null when none does.
  const FormPart* FormFile(std::string_view name) const;
  // The first plain form value named `name`; empty when absent.
  std::string FormValue(std::string_view name) const;
};

// Hands bytes of a streamed body to the connection; false once the client
// has gone (the provider should then stop).
using BodyWriter = std::function<bool(const char* data, size_t size)>;

// A body produced while it is sent, for replies too large to hold whole
// (attachments). `provider` is called with the offset of the next byte and
// the number of bytes still to send, writes one or more of them through the
// writer and returns true; it returns false to abort the reply, which closes
// the connection. Calls come in order from the thread writing the reply,
// after the handler has returned, so the provider owns what it reads from.
struct StreamedBody {
  size_t length = 0;
  std::function<bool(size_t offset, size_t remaining, const BodyWriter& write)> provider;
};

// Writes one piece of a chunked body; it goes out at once as one chunk
// (an empty piece sends nothing). False once the client has gone: later
// writes send nothing either.
using ChunkWriter = std::function<bool(std::string_view data)>;

// A body of unknown length, sent in chunks as it is made (the chat's
// server-sent events). `run` is called once, after the handler has
// returned, on the thread that writes the reply, and the body ends when it
// returns. `ctx` ends when the client goes away (a write fails, or the peer
// closes the connection) or the server stops: `run` should then come to an
// end soon, and may still write its last piece (lost when the client is
// gone). Never compressed nor rewritten by the engine.
struct ChunkedBody {
  std::function<void(const Context& ctx, const ChunkWriter& write)> run;
};

struct Response {
  int status = 200;
  // Sent as Content-Type when the body (or the stream) is not empty.
  std::string content_type;
  std::string body;
  // When set, the body is sent from here (and `body` is ignored): it goes
  // out with Content-Length `length`, is never compressed or rewritten by
  // the engine, and a HEAD reply sends only the length.
  std::optional<StreamedBody> stream;
  // When set (and `stream` is not), the body comes from here with
  // Transfer-Encoding: chunked, and `body` is ignored.
  std::optional<ChunkedBody> chunked;
  // Other headers. Content-Length is always the engine's.
  HttpHeaders headers;
  // Text added to the access log line of the request.
  std::string log_error;

  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the header only when the reply does not have it yet.
  void SetHeaderIfAbsent(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  // First value; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name);
};

using Handler = std::function<Response(const Request&)>;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// A JSON reply ("application/json; charset=utf-8"), written compact with
// invalid UTF-8 replaced and "<", ">", "&", U+2028 and U+2029 escaped.
Response JSON(int status, const nlohmann::json& body);
Response JSON(int status, const nlohmann::ordered_json& body);
// A reply with a body of the given type.
Response Text(int status, std::string body, std::string_view content_type = kTextContentType);
// A reply with no body.
Response Empty(int status);

// Percent-escapes every byte of `path` but ASCII letters, digits and the
// characters in `keep`.
std::string EscapeURLPath(std::string_view path, std::string_view keep);
// A redirect with no body to `path`, escaped keeping `keep`, followed by the
// request's raw query when it has one.
Response Redirect(const Request& req, int status, std::string_view path, std::string_view keep);

}  // namespace qel

#endif  // QEL_COMMON_HTTP_H_
