// A stand-in AI provider for tests and benchmarks: an HTTP server on
// 127.0.0.1 that answers each path from a script (status, headers, a body
// or a list of server-sent events, with delays, stalls and abrupt closes)
// and records every request it receives. Header-only: only tests and
// benchmarks include it.
#ifndef QEL_SERVICE_AI_FAKE_PROVIDER_H_
#define QEL_SERVICE_AI_FAKE_PROVIDER_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "service/ai/openai_client.h"

namespace qel {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent when `events` is empty
  std::vector<std::string> events;  // SSE: each written as "data: <event>\n\n"
  std::string raw_stream;           // or written as it stands, in `pieces`-byte writes
  size_t pieces = 0;
  std::chrono::milliseconds delay{0};  // before the reply
  std::chrono::milliseconds gap{0};    // between events
  bool stall = false;                  // send the headers, then nothing until Stop
  bool close_after_events = false;     // end the connection without finishing the reply
  bool endless = false;                // send the events again and again until the client goes (or Stop)
  bool hold = false;                   // wait for ReleaseHeld (or Stop) before the reply
};

// A reply of a status and a body, nothing else.
inline FakeReply PlainReply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct FakeRequest {
  std::string path;
  std::string host;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

class FakeProvider {
 public:
  // Plain HTTP.
  FakeProvider() : server_(std::make_unique<httplib::Server>()) { Start(); }

  // HTTPS for the given host names, with a certificate made now by openssl
  // in a temporary folder (removed again by the destructor). Clients reach
  // it through Transport(): their URLs and Host headers stay the real ones.
  explicit FakeProvider(const std::vector<std::string>& hosts) {
    dir_ = tls_dir_.emplace("qel-fake-provider").path();
    std::string san;
    for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=qel-test -addext "
        "subjectAltName=" +
        san + " -keyout " + dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    server_ = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
    hosts_ = hosts;
    Start();
  }
  ~FakeProvider() { Stop(); }

  // connect-to entries and trust anchor that send the TLS hosts here.
  ClientTransport Transport() const {
    ClientTransport t;
    for (const auto& h : hosts_) t.connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    if (!dir_.empty()) t.ca_file = dir_ + "/cert.pem";
    return t;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string BaseURL(const std::string& prefix = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }

  // Queues a reply for a path; the last reply of a path repeats once the
  // queue is down to it.
  void Script(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[path].push_back(std::move(reply));
  }

  // Replaces whatever is queued for a path by this one reply.
  void Rescript(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[path].assign(1, std::move(reply));
  }

  // Waits until `n` replies in all have stalled (sent their headers, and
  // nothing after), at most `limit`; false when fewer did.
  bool WaitForStalls(size_t n, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stalls_ >= n; });
  }

  // Waits until `n` replies in all are held, at most `limit`; false when
  // fewer were.
  bool WaitForHeld(size_t n, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  // Lets every held reply go, and the later ones through at once.
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<FakeRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // The moment the first event of the last streamed reply was written.
  std::chrono::steady_clock::time_point first_event_at() const { return first_event_at_.load(); }
  // The moment its last event was written.
  std::chrono::steady_clock::time_point last_event_at() const { return last_event_at_.load(); }

 private:
  void Start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    // One request per connection: a lingering keep-alive would hold Stop
    // for the library's keep-alive timeout.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.path,
                           req.get_header_value("Host"),
                           {req.headers.begin(), req.headers.end()},
                           req.body,
                           std::chrono::steady_clock::now()});
      auto it = script_.find(req.path);
      if (it == script_.end() || it->second.empty()) {
        res.status = 404;
        res.set_content(R"({"error":{"message":"no script for this path"}})", "application/json");
        return;
      }
      reply = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (reply.hold) {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_ || stopping_; });
    }
    if (reply.delay.count() > 0) Wait(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.events.empty() && reply.raw_stream.empty() && !reply.stall) {
      res.set_content(reply.body, "application/json");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [this, reply](size_t, httplib::DataSink& sink) {
      if (reply.stall) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++stalls_;
        }
        cv_.notify_all();
        Wait(std::chrono::hours(1));
        return false;
      }
      first_event_at_.store(std::chrono::steady_clock::now());
      if (!reply.raw_stream.empty()) {
        size_t step = reply.pieces ? reply.pieces : reply.raw_stream.size();
        for (size_t i = 0; i < reply.raw_stream.size(); i += step) {
          if (!sink.write(reply.raw_stream.data() + i, std::min(step, reply.raw_stream.size() - i))) return false;
        }
      }
      do {
        for (size_t i = 0; i < reply.events.size(); ++i) {
          if (i > 0 && reply.gap.count() > 0) Wait(reply.gap);
          std::string ev = "data: " + reply.events[i] + "\n\n";
          if (!sink.write(ev.data(), ev.size())) return false;
        }
      } while (reply.endless && !Stopping());
      last_event_at_.store(std::chrono::steady_clock::now());
      if (reply.close_after_events) return false;
      sink.done();
      return true;
    });
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  // Sleeps up to d, or until Stop.
  void Wait(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  std::unique_ptr<httplib::Server> server_;
  std::optional<ScopedTempDir> tls_dir_;  // the certificate's, for HTTPS
  std::string dir_;
  std::vector<std::string> hosts_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  size_t stalls_ = 0;
  size_t held_ = 0;
  bool released_ = false;
  std::map<std::string, std::deque<FakeReply>> script_;
  std::vector<FakeRequest> requests_;
  std::atomic<std::chrono::steady_clock::time_point> first_event_at_{};
  std::atomic<std::chrono::steady_clock::time_point> last_event_at_{};
};

}  // namespace qel

#endif  // QEL_SERVICE_AI_FAKE_PROVIDER_H_
