/*
 * Feed gathers bytes in line_ until a CR or LF, EndLine adds the finished line to pending_, and a
 * blank line makes Dispatch pass that event to the handler. State survives between calls, so cuts
 * may fall anywhere. The first error is kept in failed_ and returned by later calls.
 */
#include "service/ai/sse.h"

namespace qel {

Error SseReader::Feed(std::string_view bytes) {
  if (failed_) return failed_;
  size_t i = 0;
  while (i < bytes.size()) {
    // The CR already ended the line; counting this LF too would make a blank line and dispatch
    // after each CRLF line.
    if (after_cr_ && bytes[i] == '\n') {
      after_cr_ = false;
      ++i;
      continue;
    }
    after_cr_ = false;
    size_t stop = bytes.find_first_of("\r\n", i);
    size_t end = stop == std::string_view::npos ? bytes.size() : stop;
    if (line_.size() + (end - i) > kMaxLine) {
      failed_ = Errorf("read event stream: line longer than %d bytes", static_cast<long long>(kMaxLine));
      return failed_;
    }
    line_.append(bytes.substr(i, end - i));
    if (stop == std::string_view::npos) break;
    after_cr_ = bytes[stop] == '\r';
    i = stop + 1;
    if (Error err = EndLine()) {
      failed_ = err;
      return failed_;
    }
  }
  return Error();
}

Error SseReader::Finish() {
  if (failed_) return failed_;
  if (!line_.empty()) {
    if (Error err = EndLine()) return failed_ = err;
  }
  return failed_ = Dispatch();
}

Error SseReader::EndLine() {
  std::string_view line = line_;
  if (line.empty()) {
    line_.clear();
    return Dispatch();
  }
  if (line[0] != ':') {  // a line starting with ':' is a comment
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (pending_.data.size() + value.size() + 1 > kMaxLine) {
        return Errorf("read event stream: event longer than %d bytes", static_cast<long long>(kMaxLine));
      }
      // Tested on has_data_, not on empty data, so "data:" followed by "data: x" gives "\nx".
      if (has_data_) pending_.data += '\n';
      pending_.data.append(value);
      has_data_ = true;
    } else if (field == "event") {
      pending_.event.assign(value);
    }
  }
  line_.clear();
  return Error();
}

Error SseReader::Dispatch() {
  // An event name without data is dropped here, so it cannot label the next event.
  if (!has_data_) {
    pending_.event.clear();
    return Error();
  }
  SseEvent ev = std::move(pending_);
  pending_ = SseEvent();
  has_data_ = false;
  return on_event_(ev);
}

}  // namespace qel
