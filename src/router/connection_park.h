// Connections wait here, on one thread of their own, until a whole request
// head has arrived; only then does a worker take them. An idle kept-alive
// connection or a client that sends its head slowly thus holds no worker:
// the pool serves whoever is ready. A connection that stays idle past the
// keep-alive time, or takes longer than the head time from its first byte,
// is closed.
#ifndef QEL_ROUTER_CONNECTION_PARK_H_
#define QEL_ROUTER_CONNECTION_PARK_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/deadline_stream.h"

namespace qel {

// A request head: the request line and the header lines, up to the empty
// line. A head longer than this is handed on unfinished; the library
// refuses it.
inline constexpr size_t kMaxParkedHead = size_t{64} << 10;

// Whether `bytes` (what a connection sent so far) holds a whole head: a line
// end followed by an empty line (CRLF or a bare LF, as the library reads
// them). A scan resumes at `from`, the length looked at before.
bool HoldsHead(std::string_view bytes, size_t from);

// Shuts the socket down both ways and closes it.
void CloseConnection(int fd);

// How long a connection closed after a reply goes on being read (see
// ConnectionPark::Linger).
inline constexpr std::chrono::seconds kLingerTime{2};

// A connection between requests: what it has sent of its next request, and
// how many more requests it may make.
struct HttpConnection {
  int fd = -1;
  std::string pending;
  size_t requests_left = 1;
  std::shared_ptr<Endpoints> ends = std::make_shared<Endpoints>();
};

class ConnectionPark {
 public:
  using Clock = std::chrono::steady_clock;
  using Dispatch = std::function<void(HttpConnection)>;

  ConnectionPark(Dispatch dispatch, Clock::duration idle_timeout, Clock::duration head_timeout);
  ~ConnectionPark();

  ConnectionPark(const ConnectionPark&) = delete;
  ConnectionPark& operator=(const ConnectionPark&) = delete;

  // Takes the connection until its next head is in (or closes it when the
  // park is closed).
  void Park(HttpConnection c);

  // Ends a connection after its last reply: sends the end and closes it
  // once the client has closed its side, or after kLingerTime, reading and
  // dropping whatever it still sends meanwhile. Closed at once with bytes
  // of it still unread (a body refused unread, say), the socket would be
  // reset, and a client that had not yet read the reply would lose it.
  void Linger(int fd);

  // Stops the thread and closes every waiting connection. Later Park()s
  // and Linger()s close theirs.
  void Close();

 private:
  struct Waiting {
    HttpConnection c;
    Clock::time_point deadline;
    bool begun = false;  // some of the head has arrived
  };
  struct Lingering {
    int fd;
    Clock::time_point deadline;
  };

  void Wake();
  void Run();

  Dispatch dispatch_;
  Clock::duration idle_timeout_, head_timeout_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool closed_ = false;
  std::vector<HttpConnection> incoming_;
  std::vector<int> closing_;  // handed to Linger, not yet on the thread
  std::thread thread_;
};

}  // namespace qel

#endif  // QEL_ROUTER_CONNECTION_PARK_H_
