// Chunked bodies of unknown length (the chat stream) over a real connection:
// each piece reaches the client as it is written, nothing compresses or
// rewrites them, a client that goes away ends the body's context, and a
// server stop lets the bodies under way write their last piece. Requests of
// long-running routes: their handler's context ends when the client goes,
// and they hold no more than their share of the workers.
#include "router/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "router/peer_watcher.h"
#include "router/router.h"
#include "router/server_test_support.h"

namespace qel {
namespace {

const std::string kStreamToken(64, 'd');

// A hand-over between the body (on the server's thread) and the test.
struct StreamSignal {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Raise() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

// Reads from `s` until `text` has arrived (true) or the peer closes or 30
// seconds pass (false).
bool ReadStreamUntil(int s, std::string& got, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find(text) == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class ChunkedBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterOptions options;
    options.AccessToken = kStreamToken;
    router_ = SetupRouter(std::move(options));
    // Three pieces, each written only once the client has the one before.
    router_->AddRoute({"GET", "/events", RouteGroup::kEngine, [this](const Request&) {
                         Response res;
                         res.content_type = "text/event-stream";
                         res.SetHeader("Cache-Control", "no-cache");
                         res.chunked = ChunkedBody{[this](const Context&, const ChunkWriter& write) {
                           for (int i = 0; i < 3; ++i) {
                             std::string event = "data: {\"n\":" + std::to_string(i) + "}\n\n";
                             EXPECT_TRUE(write(event));
                             EXPECT_TRUE(received_.WaitFor(i + 1));
                           }
                         }};
                         return res;
                       }});
    // Waits for its context to end, then writes its last piece.
    router_->AddRoute({"GET", "/wait", RouteGroup::kEngine, [this](const Request&) {
                         Response res;
                         res.content_type = "text/event-stream";
                         res.chunked = ChunkedBody{[this](const Context& ctx, const ChunkWriter& write) {
                           write("data: {\"start\":true}\n\n");
                           started_.Raise();
                           ctx.SleepFor(std::chrono::seconds(60));
                           ended_err_ = ctx.Err().message();
                           last_write_ok_ = write("data: {\"end\":true}\n\n");
                           ended_.Raise();
                         }};
                         return res;
                       }});
    Result<int> port = served_.Start(router_);
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }
  void TearDown() override {
    served_.Stop();
  }

  int Open(const std::string& path, const std::string& extra = "") {
    int s = ConnectLoopback(port_);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nCookie: qel_token=" + kStreamToken + "\r\n" + extra + "\r\n";
    EXPECT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return s;
  }

  std::shared_ptr<Router> router_;
  ServedRouter served_;
  int port_ = 0;
  StreamSignal received_, started_, ended_;
  std::string ended_err_;
  std::atomic<bool> last_write_ok_{true};
};

TEST_F(ChunkedBodyTest, EachPieceArrivesAsWrittenUncompressed) {
  // A client that takes gzip, on a path the engine would compress.
  int s = Open("/events", "Accept-Encoding: gzip, br\r\nAccept-Language: en-US\r\n");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadStreamUntil(s, got, "{\"n\":" + std::to_string(i) + "}\n\n")) << got;
    received_.Raise();
  }
  ASSERT_TRUE(ReadStreamUntil(s, got, "\r\n0\r\n\r\n")) << got;  // the last chunk: the body ended cleanly
  ::close(s);
  const std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // One chunk per piece: its size line, then the piece as written.
  EXPECT_NE(got.find("\r\n\r\nf\r\ndata: {\"n\":0}\n\n\r\n"), std::string::npos) << got;
}

TEST_F(ChunkedBodyTest, ClientGoneEndsTheContextWhileNothingIsWritten) {
  int s = Open("/wait");
  ASSERT_TRUE(started_.WaitFor(1));
  std::string got;
  ASSERT_TRUE(ReadStreamUntil(s, got, "{\"start\":true}")) << got;
  ::close(s);  // the stop button: the page closes the connection
  ASSERT_TRUE(ended_.WaitFor(1));
  EXPECT_EQ(ended_err_, "context canceled");
  // The connection is gone: the last piece is lost, and said so eventually
  // (the first write into a closed socket may still succeed).
}

TEST_F(ChunkedBodyTest, StopEndsBodiesUnderWayCleanly) {
  int s = Open("/wait");
  ASSERT_TRUE(started_.WaitFor(1));
  const auto start = std::chrono::steady_clock::now();
  served_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(ended_err_, "context canceled");
  EXPECT_TRUE(last_write_ok_);
  std::string got;
  EXPECT_TRUE(ReadStreamUntil(s, got, "{\"end\":true}\n\n\r\n0\r\n\r\n")) << got;
  ::close(s);
}

// Long-running routes on a server of eight workers, two of them for such
// routes: /hold (a plain handler) and /hold-stream (a chunked body) wait
// until their context ends or the test lets them go; /quick answers at once.
class LongRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterOptions options;
    options.AccessToken = kStreamToken;
    router_ = SetupRouter(std::move(options));
    Route hold{"GET", "/hold", RouteGroup::kEngine, [this](const Request& req) {
                 started_.Raise();
                 Hold(req.ctx);
                 return Text(200, "held");
               }};
    hold.long_running = true;
    router_->AddRoute(hold);
    hold.method = "POST";
    router_->AddRoute(hold);
    Route quick_long{"GET", "/long-quick", RouteGroup::kEngine, [](const Request&) { return Text(200, "done"); }};
    quick_long.long_running = true;
    router_->AddRoute(quick_long);
    Route stream{"GET", "/hold-stream", RouteGroup::kEngine, [this](const Request&) {
                   Response res;
                   res.content_type = "text/event-stream";
                   res.chunked = ChunkedBody{[this](const Context& ctx, const ChunkWriter& write) {
                     write("data: {}\n\n");
                     started_.Raise();
                     Hold(ctx);
                   }};
                   return res;
                 }};
    stream.long_running = true;
    router_->AddRoute(stream);
    router_->AddRoute({"GET", "/quick", RouteGroup::kEngine, [](const Request& req) {
                         // Elsewhere the context never ends.
                         return Text(200, req.ctx.Done() ? "done" : "quick");
                       }});
    ServerOptions so;
    so.threads = 8;
    so.long_running_share = 2;
    StartServer(so);
  }
  void TearDown() override {
    released_ = true;
    StopServer();
  }

  void StartServer(const ServerOptions& so) {
    Result<int> port = served_.Start(router_, so);
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }
  void StopServer() {
    served_.Stop();
  }

  // Waits until the context ends (recording its error) or the test lets
  // the requests go.
  void Hold(const Context& ctx) {
    while (!released_ && ctx.SleepFor(std::chrono::milliseconds(5))) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!released_) errors_.push_back(ctx.Err().message());
    }
    ended_.Raise();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

  int Open(const std::string& path, const std::string& more = "") {
    int s = ConnectLoopback(port_);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nCookie: qel_token=" + kStreamToken + "\r\n\r\n" + more;
    EXPECT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return s;
  }

  // Until a place of the share is free: a handler that has ended holds its
  // place a moment longer, until its thread has left it.
  void WaitForThePlaces() {
    for (int i = 0; i < 1000 && !Head("/long-quick").starts_with("HTTP/1.1 200"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The head of the reply to one request on a connection of its own.
  std::string Head(const std::string& path) {
    int s = Open(path);
    std::string got;
    ReadStreamUntil(s, got, "\r\n\r\n");
    ::close(s);
    return got;
  }

  std::shared_ptr<Router> router_;
  ServedRouter served_;
  int port_ = 0;
  StreamSignal started_, ended_;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(LongRunningTest, ClientGoneEndsAPlainHandlersContext) {
  int s = Open("/hold");
  ASSERT_TRUE(started_.WaitFor(1));
  ::close(s);  // a closed page
  ASSERT_TRUE(ended_.WaitFor(1));
  EXPECT_EQ(Errors(), std::vector<std::string>{"context canceled"});
  // The same for a request with a body.
  WaitForThePlaces();
  s = ConnectLoopback(port_);
  const std::string post = "POST /hold HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nCookie: qel_token=" + kStreamToken + "\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(s, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  ASSERT_TRUE(started_.WaitFor(2));
  ::close(s);
  ASSERT_TRUE(ended_.WaitFor(2));
  EXPECT_EQ(Errors(), (std::vector<std::string>{"context canceled", "context canceled"}));
  // A client that sends its next request meanwhile has not gone.
  WaitForThePlaces();
  s = Open("/hold", "GET /quick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  ASSERT_TRUE(started_.WaitFor(3));
  // The server stopping ends it too, and its reply still goes out.
  served_.Stop();
  EXPECT_EQ(Errors(), (std::vector<std::string>(3, "context canceled")));
  std::string got;
  EXPECT_TRUE(ReadStreamUntil(s, got, "held")) << got;
  ::close(s);
}

// Many clients of long-running requests closing at once (pages closed
// while their searches run): one thread watches all of them, and each
// request's context ends; the ended requests leave no descriptor behind,
// and the thread ends with the server.
TEST_F(LongRunningTest, ManyClientsGoneEndEachContextOnOneWatchingThread) {
  StopServer();
  constexpr int kClients = 24;
  ServerOptions so;
  so.threads = 32;
  so.long_running_share = kClients;
  StartServer(so);
  WaitForThePlaces();  // a first long-running request: the watcher is up
  const int fds_before = OpenFileDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Open("/hold"));
  ASSERT_TRUE(started_.WaitFor(kClients));
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 1);
  for (int s : clients) ::close(s);
  ASSERT_TRUE(ended_.WaitFor(kClients));
  EXPECT_EQ(Errors(), std::vector<std::string>(kClients, "context canceled"));
  // The server closes each connection once its request has ended (and
  // maybe the first request's too, which was still open at the count).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (OpenFileDescriptors() > fds_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(OpenFileDescriptors(), fds_before);
  StopServer();
  EXPECT_EQ(ThreadsNamed(PeerWatcher::kThreadName), 0);
}

TEST_F(LongRunningTest, BeyondTheShareA429AndOtherRequestsStillServed) {
  // Both places taken: one by a plain handler, one by a stream.
  int plain = Open("/hold");
  int stream = Open("/hold-stream");
  ASSERT_TRUE(started_.WaitFor(2));
  for (const char* path : {"/hold", "/hold-stream"}) {
    const std::string got = Head(path);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << path << ": " << got;
  }
  // Ordinary requests find a worker, many at once.
  std::vector<int> quick;
  for (int i = 0; i < 12; ++i) quick.push_back(Open("/quick"));
  for (int s : quick) {
    std::string got;
    EXPECT_TRUE(ReadStreamUntil(s, got, "quick")) << got;
    ::close(s);
  }
  // Each gives its place back by the time its reply has come: the next
  // ones get in.
  released_ = true;
  std::string got;
  EXPECT_TRUE(ReadStreamUntil(plain, got, "held")) << got;
  got.clear();
  EXPECT_TRUE(ReadStreamUntil(stream, got, "\r\n0\r\n\r\n")) << got;
  ::close(plain);
  ::close(stream);
  EXPECT_TRUE(Head("/hold").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(Head("/hold-stream").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qel
