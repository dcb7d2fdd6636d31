// The HTTP library's request turned into ours: its fields copied, the parts
// of it that would make the library act on its own disarmed, and its body
// read within a route's limit.
#ifndef QEL_ROUTER_LIBRARY_REQUEST_H_
#define QEL_ROUTER_LIBRARY_REQUEST_H_

#include <httplib.h>

#include <cstddef>
#include <optional>

#include "common/http.h"

namespace qel {

// A declared body above this is not read at all: the reply goes out and the
// connection closes. Up to it, a body above its route's limit is read and
// dropped, so the connection stays usable and the client sees the reply.
inline constexpr size_t kMaxDiscardedBody = size_t{64} << 20;

// The requests whose body the library reads: all others are answered from
// the pre-routing hook, before any body would be read. A request with
// neither a length nor a chunked body has none (the library would read
// one until the connection closes, taking the requests sent after it for
// its body, and answer nothing until its read timed out).
bool LibraryReadsBody(const httplib::Request& req);

// Whether the request declares a body (a chunked one, or a length above 0).
bool CarriesBody(const httplib::Request& req);

// The request's Content-Length, when it has a well-formed one.
std::optional<size_t> DeclaredLength(const httplib::Request& req);

// Our copy of the library's request, without its body.
Request FromLibrary(const httplib::Request& in);

// Prepares the library's request once we have copied it. The request object
// is the library's own non-const local, which makes the casts sound.
//  - Ranges: the library would cut any reply to a Range header on its own,
//    whatever the status. Ranges are the handler's business (it sees the
//    header), so the library's parsed copy goes.
//  - Accept-Encoding: the library would compress text replies on its own
//    (preferring brotli) and add a second Content-Encoding to ours.
//    Compression is the engine's step, so the library must not see it.
void DisarmLibraryRequest(const httplib::Request& req);

enum class BodyOutcome {
  kRead,       // the body is in the request (or was dropped: no route)
  kDiscarded,  // read and dropped; the connection stays usable
  kUnread,     // not read; the connection must close after the reply
  kBroken,     // the read failed (malformed or cut off)
};

// Reads the body as the route's limit allows. A request that reaches no
// route keeps no body at all.
BodyOutcome ReadBody(const httplib::Request& hreq, const httplib::ContentReader& reader, std::optional<size_t> limit,
                     Request& req);

}  // namespace qel

#endif  // QEL_ROUTER_LIBRARY_REQUEST_H_
