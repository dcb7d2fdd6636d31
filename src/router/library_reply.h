// Our reply written into the HTTP library's.
#ifndef QEL_ROUTER_LIBRARY_REPLY_H_
#define QEL_ROUTER_LIBRARY_REPLY_H_

#include <httplib.h>

#include "common/http.h"
#include "router/peer_watcher.h"
#include "router/stream_registry.h"

namespace qel {

// A whole body is handed over whole (not through a content provider): the
// library skips providers once a stop has begun, which would cut off
// replies still under way. Only a streamed body goes through one; a chunked
// body takes a ticket of `streams` while it runs, and its connection is
// watched by `peers` meanwhile.
//
// With `close`, the connection is closed after the reply: a provider that
// reports failure once it has written everything makes the library drop the
// connection instead of reading the unread body as a next request.
void ToLibrary(Response res, httplib::Response& out, bool close, StreamRegistry& streams, PeerWatcher& peers);

}  // namespace qel

#endif  // QEL_ROUTER_LIBRARY_REPLY_H_
