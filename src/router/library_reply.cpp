#include "router/library_reply.h"

#include <cctype>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "router/framed_server.h"

namespace qel {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Hands a chunked body to the library. Its provider runs the whole body in
// its first call and then ends the reply; a failed write ends it without
// the last chunk, which makes the library close the connection.
void ChunkedToLibrary(ChunkedBody body, std::string content_type, bool close, httplib::Response& out,
                      StreamRegistry& streams, PeerWatcher& peers) {
  std::shared_ptr<void> ticket = streams.Enter();
  if (!ticket) {
    // The server is stopping: nothing of the body has run.
    out.status = 503;
    out.headers.clear();
    out.set_header("Connection", "close");
    out.set_content("503 server shutting down", std::string(kTextContentType));
    return;
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  out.set_chunked_content_provider(
      content_type, [run = std::move(body.run), ticket, close, &streams, &peers](size_t, httplib::DataSink& sink) {
        auto [ctx, cancel] = Context::WithCancel(streams.ctx());
        bool ok = true;
        ChunkWriter write = [&](std::string_view data) {
          // An empty write would tell the library the body has ended.
          if (!ok || data.empty()) return ok;
          if (!sink.write(data.data(), data.size())) {
            ok = false;
            cancel();
          }
          return ok;
        };
        {
          PeerWatcher::Watch watch = peers.Add(ServedConnectionFd(), cancel);
          try {
            run(ctx, write);
          } catch (const std::exception& e) {
            QLOG("[http] chunked body failed: %s", e.what());
            ok = false;
          } catch (...) {
            QLOG("[http] chunked body failed: unknown exception");
            ok = false;
          }
        }
        cancel();
        if (ok) sink.done();
        // See ToLibrary's `close`: failing once all is written drops the connection.
        return ok && !close;
      });
}

}  // namespace

void ToLibrary(Response res, httplib::Response& out, bool close, StreamRegistry& streams, PeerWatcher& peers) {
  out.status = res.status;
  std::string content_type = std::move(res.content_type);
  for (auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) {
      if (content_type.empty()) content_type = value;
      continue;
    }
    out.headers.emplace(name, std::move(value));
  }
  if (res.chunked && !res.stream) {
    if (close) out.set_header("Connection", "close");
    ChunkedToLibrary(std::move(*res.chunked), std::move(content_type), close, out, streams, peers);
    return;
  }
  if (res.stream && res.stream->length > 0) {
    // A HEAD reply gets the length and never calls the provider. The
    // library also skips providers once a stop has begun, so a stream still
    // under way is cut off at shut-down, unlike a whole body.
    StreamedBody stream = std::move(*res.stream);
    if (content_type.empty()) content_type = "application/octet-stream";
    if (close) out.set_header("Connection", "close");
    out.set_content_provider(stream.length, content_type,
                             [provider = std::move(stream.provider), length = stream.length, close](
                                 size_t offset, size_t remaining, httplib::DataSink& sink) {
                               size_t sent = 0;
                               BodyWriter write = [&sink, &sent](const char* data, size_t size) {
                                 if (!sink.write(data, size)) return false;
                                 sent += size;
                                 return true;
                               };
                               // A provider that wrote nothing would be called again forever.
                               if (!provider(offset, remaining, write) || sent == 0) return false;
                               // See `close` above: failing once all is written drops the connection.
                               return !(close && offset + sent >= length);
                             });
    return;
  }
  if (!close) {
    if (!res.body.empty()) {
      out.body = std::move(res.body);
      out.set_header("Content-Type", content_type);
    }
    HoldHeadForBody();
    return;
  }
  out.set_header("Connection", "close");
  auto body = std::make_shared<std::string>(std::move(res.body));
  if (!body->empty()) {
    out.set_content_provider(body->size(), content_type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
      sink.write(body->data() + offset, length);
      return false;
    });
  } else {
    out.set_chunked_content_provider("", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return false;
    });
  }
}

}  // namespace qel
