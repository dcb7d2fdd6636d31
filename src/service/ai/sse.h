// Reader of a server-sent event stream: fed the body in pieces of any size
// (cut anywhere, also inside a UTF-8 character or between CR and LF), it
// hands on each complete event.
#ifndef QEL_SERVICE_AI_SSE_H_
#define QEL_SERVICE_AI_SSE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

struct SseEvent {
  std::string event;  // the "event:" field, empty for a plain message
  std::string data;   // the "data:" lines joined by "\n"
};

class SseReader {
 public:
  // Longest line accepted, and longest event (its data lines joined); a
  // longer one fails the stream.
  static constexpr size_t kMaxLine = 4u << 20;
  using Handler = std::function<Error(const SseEvent&)>;

  explicit SseReader(Handler on_event) : on_event_(std::move(on_event)) {}

  // Consumes the next piece of the body. Returns the handler's error or the
  // length error; the reader is unusable afterwards.
  Error Feed(std::string_view bytes);
  // The body ended: an event still pending (no blank line after it) is
  // handed on as well.
  Error Finish();

 private:
  Error EndLine();
  Error Dispatch();

  Handler on_event_;
  std::string line_;
  SseEvent pending_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was a CR: an LF right after it ends nothing
  Error failed_;
};

}  // namespace qel

#endif  // QEL_SERVICE_AI_SSE_H_
