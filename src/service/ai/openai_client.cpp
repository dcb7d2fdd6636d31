/*
 * Sends chat, streaming and embedding requests to an OpenAI-style HTTP API through libcurl and
 * turns the replies into typed results. Every request runs through Post, which prepares the body,
 * sends it and hands the reply to a sink piece by piece. The sinks make the difference: one
 * gathers a JSON document, one feeds an event-stream reader, one keeps raw bytes up to a cap. An
 * error from a sink stops the transfer and comes back out of Post. Network and status errors carry
 * causes that are recognised by identity. The status sentinels and the connection cache are shared
 * by the whole process.
 */
#include "service/ai/openai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "common/curl_share.h"
#include "common/jsonutil.h"
#include "common/rawjson.h"
#include "service/ai/openai_client_test_util.h"
#include "service/ai/sse.h"

namespace qel {

using nlohmann::json;

// Allocated once and never freed, so it can still be compared while other statics are being
// destroyed. It is wrapped with %w and recognised by identity, not by its text.
const Error& ErrAINetwork() {
  static const Error* e = new Error(Error::New("network error"));
  return *e;
}

namespace {

// Error replies are read up to this size; a plain answer up to the second.
constexpr size_t kMaxErrorBody = 1u << 20;
// Going over this limit fails the call, whereas an error body that is too long is merely cut.
constexpr size_t kMaxAnswerBody = 64u << 20;
// How often a running call looks at its context while the socket is quiet.
constexpr int kCancelPollMs = 5;

// One sentinel per HTTP status seen, so a provider error can be recognised
// by identity and its status read back. Guarded by its mutex; entries are
// never removed.
struct StatusSentinels {
  std::mutex mu;
  std::vector<std::pair<int, Error>> list;
};

StatusSentinels& Sentinels() {
  static StatusSentinels* s = new StatusSentinels();
  return *s;
}

// Search and insertion happen under one lock, so two threads that meet a new status at the same
// time cannot add it twice. A second sentinel for the same status would no longer compare equal to
// the first.
Error StatusSentinel(int status) {
  StatusSentinels& s = Sentinels();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& [code, err] : s.list) {
    if (code == status) return err;
  }
  s.list.emplace_back(status, Errorf("provider status %d", status));
  return s.list.back().second;
}

// The process-wide connection cache (connections, DNS answers, TLS
// sessions) that every call's easy handle shares.
CURLSH* SharedConnections() {
  static const CurlShare* share = new CurlShare();  // never destroyed
  return share->get();
}

// One POST in flight: the reply's status, the error body when the status is
// 400 or above, and the sink that receives a successful body.
struct Exchange {
  CURL* easy = nullptr;
  bool raw = false;  // every reply byte goes to the sink, whatever the status
  // Stays 0 until the first piece of the body arrives; for a reply without a body Post fills it in
  // after the transfer.
  long status = 0;
  bool event_stream = false;  // the reply's Content-Type is text/event-stream
  std::string error_body;
  // Set once bytes have been dropped; Post then keeps the error_body hooks away from the
  // incomplete text.
  bool error_body_cut = false;
  std::function<Error(std::string_view)> sink;
  std::vector<std::function<void(std::string_view)>> observers;
  // A libcurl callback can only say that it failed, so the reason waits here until Post returns
  // it.
  Error sink_err;
};

// The write callback of libcurl. Any return value other than the length it was given makes libcurl
// abort with CURLE_WRITE_ERROR.
size_t WriteReply(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  // The headers are complete when the first piece of the body comes, so status and type are read
  // once, here. The type string belongs to the handle and is not freed.
  if (ex->status == 0) {
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->status);
    char* type = nullptr;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_TYPE, &type);
    ex->event_stream = type != nullptr && std::string_view(type).find("text/event-stream") != std::string_view::npos;
  }
  // The full length is reported even when bytes are dropped, so the transfer runs to its end. With
  // 10 bytes of room and a piece of 100, ten are kept and the cut is noted. The inner min keeps
  // the unsigned subtraction from wrapping.
  if (!ex->raw && ex->status >= 400) {
    size_t room = kMaxErrorBody - std::min(kMaxErrorBody, ex->error_body.size());
    if (len > room) ex->error_body_cut = true;
    ex->error_body.append(data, std::min(room, len));
    return len;
  }
  // Observers run before the sink, so they also see the piece on which the sink stops the
  // transfer. Replies that are not event streams do not reach them.
  if (ex->event_stream) {
    for (const auto& observe : ex->observers) observe(std::string_view(data, len));
  }
  if (Error err = ex->sink(std::string_view(data, len))) {
    ex->sink_err = err;
    return 0;  // aborts the transfer
  }
  return len;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// curl_multi_cleanup returns a code and so does not fit the void function that Deleter expects;
// this wrapper drops the code.
void FreeMulti(CURLM* m) { curl_multi_cleanup(m); }
using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<CURLM, FreeMulti>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;

// Drops all trailing slashes of the base: one that ends in /v1// joined with /embeddings ends in
// /v1/embeddings. With an empty path the base is used alone, without its trailing slashes.
std::string JoinURL(std::string_view base, std::string_view path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

// What a raw POST reports besides its error: the status of the reply (0
// when none arrived) and libcurl's own outcome.
struct RawOutcome {
  long status = 0;
  CURLcode code = CURLE_OK;
};

// Sends body to {base}{path}, feeding a successful reply to sink. Returns the
// provider error, the context error, the sink's error or a network error.
// With `raw`, every reply goes to the sink and no status is an error.
Error Post(const Context& ctx, const OpenAIClient& client, std::string_view path, const json& request,
           std::function<Error(std::string_view)> sink, RawOutcome* raw = nullptr) {
  // A context that has already ended costs no connection, and no filter or hook runs for it.
  if (Error err = ctx.Err()) return err;
  std::string url = JoinURL(client.base_url, path);
  std::string body = DumpJSON(request);
  // Each filter gets the body its predecessor returned, and the first error ends the call before
  // anything is sent.
  for (const BodyFilter& filter : client.filters) {
    Result<std::string> next = filter(url, std::move(body));
    if (!next.ok()) return next.error();
    body = std::move(next).value();
  }
  // Without a key the header is left out altogether instead of being sent with an empty token.
  const std::string authorization = client.api_key.empty() ? "" : "Bearer " + client.api_key;
  const OutgoingRequest outgoing{url, authorization};
  Exchange ex;
  for (const RoundTripHooks& hook : client.hooks) {
    if (!hook.request) continue;
    Result<std::string> next = hook.request(ctx, outgoing, std::move(body));
    if (!next.ok()) return next.error();
    body = std::move(next).value();
  }
  // A loop of its own, because stream hooks are shown the body as it will be sent: in a single
  // loop the first hook would see it before the second had changed it. An empty function means
  // that the hook does not watch this reply.
  for (const RoundTripHooks& hook : client.hooks) {
    if (!hook.stream) continue;
    if (auto observe = hook.stream(ctx, outgoing, body)) ex.observers.push_back(std::move(observe));
  }

  EasyPtr easy(curl_easy_init());
  if (!easy) return Errorf("POST %s: %w", url, ErrAINetwork());
  ex.easy = easy.get();
  ex.raw = raw != nullptr;
  ex.sink = std::move(sink);
  char errbuf[CURL_ERROR_SIZE] = {0};

  SlistPtr headers;
  auto add_header = [&headers](const std::string& h) {
    // curl_slist_append copies the text and returns the head of the list, so temporaries may be
    // passed and the pointer is replaced each time.
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  add_header("Content-Type: application/json");
  add_header("Accept: application/json, text/event-stream");
  // The empty header keeps libcurl from sending "Expect: 100-continue" with larger bodies and
  // waiting for the answer to it.
  add_header("Expect:");
  if (!authorization.empty()) add_header("Authorization: " + authorization);
  SlistPtr connect_to;
  // These entries change only where the connection goes. The URL, the Host header and the
  // certificate check keep the original name.
  for (const std::string& entry : client.transport.connect_to) {
    connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  }

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, SharedConnections());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Leaves out the other schemes libcurl knows, such as file, since the base address comes from
  // the client's settings.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the bytes, so body must stay unchanged until the
  // transfer is over. The filters and hooks that rewrite it have all run by now.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for timeouts during name lookup, which does not go
  // together with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A key must never reach another host: redirects are answered as they are.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Bounds the connection phase only; a slow answer may take as long as the context allows.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  if (!client.transport.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client.transport.ca_file.c_str());
  // Proxies: libcurl reads http_proxy, https_proxy and no_proxy itself.
  auto deadline = ctx.Deadline();
  // A deadline of max() is taken as none, and libcurl then gets no overall limit. With 2500 ms
  // left its limit is 3500 ms.
  if (deadline != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
    // The cast to milliseconds drops the fraction, so less than one millisecond counts as expired.
    if (left <= 0) return ErrDeadlineExceeded();
    // The loop below ends the call at the deadline; libcurl's own limit,
    // a little later, is only a backstop.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left + 1000));
  }

  // Declared after the easy handle and the header lists, so it is destroyed before them. Once the
  // handle has been added, each way out removes it first.
  MultiPtr multi(curl_multi_init());
  if (!multi) return Errorf("POST %s: %w", url, ErrAINetwork());
  curl_multi_add_handle(multi.get(), h);
  Error ctx_err;
  CURLcode done = CURLE_OK;
  bool finished = false;
  // The multi interface serves a single transfer here because it lets the loop look at the context
  // between steps; curl_easy_perform would return only when the transfer is over.
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Errorf("POST %s: %s: %w", url, curl_multi_strerror(mc), ErrAINetwork());
    }
    int queued = 0;
    // The result of the transfer is reported only through this queue; the count of running handles
    // does not say whether it succeeded.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a reply that completes in the same round as a cancellation is
    // still delivered.
    if (finished) break;
    if ((ctx_err = ctx.Err())) break;
    // Returns as soon as the socket has something to do, otherwise after the poll time, which
    // bounds how late a cancellation is noticed.
    curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  // Filled in ahead of the returns below, so the raw caller learns status and code of a failed
  // transfer too. The code stays CURLE_OK when the context ended the loop.
  if (raw != nullptr) {
    raw->code = done;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &raw->status);
  }
  if (ctx_err) return ctx_err;
  if (done != CURLE_OK) {
    // A stop by the sink looks like a write error to libcurl; the caller gets the sink's own
    // error, which it can compare by identity.
    if (done == CURLE_WRITE_ERROR && ex.sink_err) return ex.sink_err;
    // If libcurl's limit strikes first, the expired context is still what gets reported, since a
    // network error would count as retryable.
    if (done == CURLE_OPERATION_TIMEDOUT && ctx.Err()) return ctx.Err();
    // The buffer has the details of this transfer but may be empty; the text for the code is then
    // the fallback.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(done);
    return Errorf("POST %s: %s: %w", url, detail, ErrAINetwork());
  }
  if (raw != nullptr) return Error();
  // WriteReply never ran for a reply without a body, so the status has to be fetched here.
  if (ex.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  // As redirects are not followed, a 302 ends here as an error. Its body went to the sink, so only
  // the status is left for the error text.
  if (ex.status >= 400 || ex.status < 200 || ex.status >= 300) {
    if (ex.status >= 400 && !ex.error_body_cut) {
      for (const RoundTripHooks& hook : client.hooks) {
        if (hook.error_body) ex.error_body = hook.error_body(std::move(ex.error_body));
      }
    }
    return DecodeProviderError(static_cast<int>(ex.status), ex.error_body);
  }
  return Error();
}

// A plain (not streamed) POST whose whole reply is decoded as JSON; a
// reply that does not decode gives a discarded value.
Result<json> PostForJSON(const Context& ctx, const OpenAIClient& client, std::string_view path, const json& request) {
  std::string reply;
  Error err = Post(ctx, client, path, request, [&reply](std::string_view bytes) {
    // Tested before the append, so the buffer never grows past the limit.
    if (reply.size() + bytes.size() > kMaxAnswerBody)
      return Errorf("read answer: longer than %d bytes", kMaxAnswerBody);
    reply.append(bytes);
    return Error();
  });
  if (err) return err;
  return ParseProviderJSON(reply);
}

std::string StringMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  // A member of another type counts as missing, so the null content that comes with tool calls
  // reads as empty text.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> IntMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  // A number written with a fraction, such as 3.0, is not an integer to the JSON library and
  // counts as missing.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<TokenUsage> DecodeUsage(const json& obj) {
  auto it = obj.find("usage");
  // An absent or null usage stays distinct from zero counts; within a usage object a missing count
  // becomes 0.
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  TokenUsage u;
  u.Prompt = IntMember(*it, "prompt_tokens").value_or(0);
  u.Completion = IntMember(*it, "completion_tokens").value_or(0);
  return u;
}

std::vector<ToolCallPart> DecodeToolCalls(const json& holder) {
  std::vector<ToolCallPart> calls;
  auto it = holder.find("tool_calls");
  if (it == holder.end() || !it->is_array()) return calls;
  for (const json& c : *it) {
    if (!c.is_object()) continue;
    ToolCallPart part;
    // Left empty when the provider sends none. Filling in 0 would make such a piece look like a
    // part of the first call.
    part.index = IntMember(c, "index");
    part.id = StringMember(c, "id");
    part.type = StringMember(c, "type");
    auto fn = c.find("function");
    if (fn != c.end() && fn->is_object()) {
      part.name = StringMember(*fn, "name");
      part.arguments = StringMember(*fn, "arguments");
    }
    calls.push_back(std::move(part));
  }
  return calls;
}

}  // namespace

// Follows the chain of causes and compares each link by identity, so "chat: ..." wrapped around a
// 404 still gives 404. The result is 0 when no link is a sentinel. Searching only the statuses
// seen so far is enough, because building such an error has put its sentinel in the list.
int ProviderErrorStatus(const Error& err) {
  StatusSentinels& s = Sentinels();
  std::lock_guard<std::mutex> lock(s.mu);
  for (Error e = err; e; e = e.cause()) {
    for (const auto& [code, sentinel] : s.list) {
      if (e == sentinel) return code;
    }
  }
  return 0;
}

// The scan applies the depth limit before a document is built. The last argument of parse turns
// exceptions off, so both failures end in a discarded value, which the is_object tests of the
// callers catch.
json ParseProviderJSON(std::string_view text) {
  if (ScanJSON(text, kMaxProviderJSONDepth) == JSONKind::kInvalid) return json::value_t::discarded;
  return json::parse(text, nullptr, false);
}

Error DecodeProviderError(int status, std::string_view body) {
  std::string message;
  json doc = ParseProviderJSON(body);
  // Three shapes are understood: an error object with a message, an error that is itself a string,
  // and a message at the top level, which is used only when the others gave no text.
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_object()) message = StringMember(*it, "message");
    if (it != doc.end() && it->is_string()) message = it->get<std::string>();
    if (message.empty()) message = StringMember(doc, "message");
  }
  // Gives ProviderErrorStatus something to find. Without a message the text shows at most the
  // first 512 bytes of the body, so a long error page does not fill the log.
  Error sentinel = StatusSentinel(status);
  // The sentinel is the cause but not part of the text.
  std::string text = message.empty() ? Sprintf("error, status code: %d, body: %s", status, body.substr(0, 512))
                                     : Sprintf("error, status code: %d, message: %s", status, message);
  return Error::WithCause(std::move(text), "", sentinel);
}

Result<ChatChunk> DecodeChatChunk(std::string_view data) {
  json doc = ParseProviderJSON(data);
  // An object without choices passes, because the chunk that carries the usage at the end of a
  // stream has an empty list.
  if (!doc.is_object()) return Errorf("decode stream event: not a JSON object");
  ChatChunk chunk;
  chunk.model = StringMember(doc, "model");
  chunk.usage = DecodeUsage(doc);
  auto choices = doc.find("choices");
  if (choices != doc.end() && choices->is_array()) {
    for (const json& c : *choices) {
      if (!c.is_object()) continue;
      ChatDelta d;
      d.choice = IntMember(c, "index").value_or(0);
      d.finish_reason = StringMember(c, "finish_reason");
      auto delta = c.find("delta");
      if (delta != c.end() && delta->is_object()) {
        d.content = StringMember(*delta, "content");
        d.reasoning = StringMember(*delta, "reasoning_content");
        d.tool_calls = DecodeToolCalls(*delta);
      }
      chunk.choices.push_back(std::move(d));
    }
  }
  return chunk;
}

Result<ChatCompletion> CreateChatCompletion(const Context& ctx, const OpenAIClient& client, const json& request) {
  Result<json> doc_or = PostForJSON(ctx, client, "/chat/completions", request);
  if (!doc_or.ok()) return doc_or.error();
  const json& doc = *doc_or;
  if (!doc.is_object()) return Errorf("decode answer: not a JSON object");
  ChatCompletion out;
  out.model = StringMember(doc, "model");
  out.usage = DecodeUsage(doc);
  auto choices = doc.find("choices");
  // Only the first choice is read. With an empty list has_choice keeps its default, which lets a
  // caller tell a missing answer from an empty one.
  if (choices != doc.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const json& first = (*choices)[0];
    out.has_choice = true;
    out.finish_reason = StringMember(first, "finish_reason");
    auto msg = first.find("message");
    if (msg != first.end() && msg->is_object()) {
      out.content = StringMember(*msg, "content");
      out.reasoning = StringMember(*msg, "reasoning_content");
      out.tool_calls = DecodeToolCalls(*msg);
    }
  }
  return out;
}

Error CreateChatCompletionStream(const Context& ctx, const OpenAIClient& client, const json& request,
                                 const ChunkHandler& on_chunk) {
  // A copy, because the caller's request is const and stays as it was.
  json streamed = request;
  streamed["stream"] = true;
  streamed["stream_options"] = {{"include_usage", true}};
  // "[DONE]" ends the answer. The body's own end is awaited (the
  // connection can then serve the next request) only while the provider
  // sends little more: past kAfterDone bytes the transfer is cut.
  static const Error* cut = new Error(Error::New("stream done"));
  constexpr size_t kAfterDone = 64 * 1024;
  bool ended = false;
  size_t after = 0;
  SseReader reader([&](const SseEvent& ev) -> Error {
    // Events that follow [DONE] within the same piece of bytes still arrive here and are ignored.
    if (ended) return Error();
    if (ev.data == "[DONE]") {
      ended = true;
      return Error();
    }
    Result<ChatChunk> chunk = DecodeChatChunk(ev.data);
    if (!chunk.ok()) return chunk.error();
    return on_chunk(*chunk);
  });
  Error err = Post(ctx, client, "/chat/completions", streamed, [&](std::string_view bytes) -> Error {
    // Counting starts with the piece after the one that held [DONE]. A total of 65536 bytes is
    // still accepted and 65537 cuts the transfer.
    if (!ended) return reader.Feed(bytes);
    after += bytes.size();
    return after > kAfterDone ? *cut : Error();
  });
  // The cut comes only after the whole answer has been handed on, so it counts as success.
  if (IsError(err, *cut)) return Error();
  if (err) return err;
  return reader.Finish();
}

namespace {

// Stops at the first entry that is not a number and leaves the vector partly filled; both callers
// then give up the whole result.
bool DecodeEmbedding(const json& vec, std::vector<float>* out) {
  out->reserve(vec.size());
  for (const json& v : vec) {
    if (!v.is_number()) return false;
    out->push_back(v.get<float>());
  }
  return true;
}

// POST {base}/embeddings; the reply, an object with a "data" list.
Result<json> PostEmbeddings(const Context& ctx, const OpenAIClient& client, std::string_view model,
                            const std::vector<std::string>& inputs) {
  json request = {{"model", model}, {"input", inputs}};
  Result<json> doc = PostForJSON(ctx, client, "/embeddings", request);
  if (!doc.ok()) return doc.error();
  auto data = doc->is_object() ? doc->find("data") : doc->end();
  // Both callers rely on this test: they use the iterator of "data" without checking it again.
  if (!doc->is_object() || data == doc->end() || !data->is_array()) return Errorf("decode embeddings: no data list");
  return doc;
}

}  // namespace

Result<std::vector<std::vector<float>>> CreateEmbeddings(const Context& ctx, const OpenAIClient& client,
                                                         std::string_view model,
                                                         const std::vector<std::string>& inputs) {
  Result<json> doc_or = PostEmbeddings(ctx, client, model, inputs);
  if (!doc_or.ok()) return doc_or.error();
  const json& doc = *doc_or;
  auto data = doc.find("data");
  // Results are placed by index, so the vectors line up with the inputs even if the provider sends
  // them in another order.
  std::vector<std::vector<float>> out(inputs.size());
  std::vector<bool> seen(inputs.size(), false);
  int64_t next = 0;
  for (const json& item : *data) {
    if (!item.is_object()) return Errorf("decode embeddings: entry is not an object");
    // An entry without an index takes the place after the previous entry: following index 2 it
    // becomes 3, and in a list without any indexes the order of arrival counts.
    int64_t index = IntMember(item, "index").value_or(next);
    next = index + 1;
    auto vec = item.find("embedding");
    // The bounds come first because seen[index] is read in the same condition. A repeated index is
    // refused rather than allowed to replace the earlier vector.
    if (index < 0 || index >= static_cast<int64_t>(inputs.size()) || seen[index] || vec == item.end() ||
        !vec->is_array()) {
      return Errorf("decode embeddings: bad entry %d", index);
    }
    seen[index] = true;
    if (!DecodeEmbedding(*vec, &out[index])) return Errorf("decode embeddings: entry %d holds a non-number", index);
  }
  // Repeated and out-of-range entries were refused above, so a gap means that the provider sent
  // fewer vectors than there were inputs.
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    return Errorf("decode embeddings: %d vectors for %d inputs", static_cast<long long>(data->size()),
                  static_cast<long long>(inputs.size()));
  }
  return out;
}

// Keeps the vectors in the order they were sent: the index members are not read, and the number of
// vectors is not compared with the number of inputs, which is left to the caller.
Result<EmbeddingList> CreateEmbeddingList(const Context& ctx, const OpenAIClient& client, std::string_view model,
                                          const std::vector<std::string>& inputs) {
  Result<json> doc_or = PostEmbeddings(ctx, client, model, inputs);
  if (!doc_or.ok()) return doc_or.error();
  const json& doc = *doc_or;
  auto data = doc.find("data");
  EmbeddingList out;
  out.vectors.reserve(data->size());
  for (const json& item : *data) {
    auto vec = item.is_object() ? item.find("embedding") : item.end();
    if (!item.is_object() || vec == item.end() || !vec->is_array()) {
      // The count of vectors stored so far is the zero-based position of the entry that failed.
      return Errorf("decode embeddings: bad entry %d", static_cast<long long>(out.vectors.size()));
    }
    out.vectors.emplace_back();
    if (!DecodeEmbedding(*vec, &out.vectors.back())) {
      return Errorf("decode embeddings: entry %d holds a non-number", static_cast<long long>(out.vectors.size() - 1));
    }
  }
  if (std::optional<TokenUsage> usage = DecodeUsage(doc)) out.prompt_tokens = usage->Prompt;
  return out;
}

// The path is empty, so the client's base is the whole address. An HTTP error status is no failure
// here: its body is kept like any other and the caller judges the status.
RawReply PostJSONRaw(const Context& ctx, const OpenAIClient& client, const json& request, size_t max_body) {
  static const Error* capped = new Error(Error::New("reply body cut"));
  RawReply reply;
  RawOutcome outcome;
  Error err = Post(
      ctx, client, "", request,
      [&reply, max_body](std::string_view bytes) {
        // With a cap of 100 and 90 bytes stored, a piece of 30 adds ten and stops the transfer. A
        // body of exactly 100 bytes passes without being cut.
        const size_t room = max_body - std::min(max_body, reply.body.size());
        reply.body.append(bytes.substr(0, room));
        return bytes.size() > room ? *capped : Error();
      },
      &outcome);
  reply.status = static_cast<int>(outcome.status);
  // A reply that was cut is a success with a shortened body. Its write error also matches no case
  // below, so no failure is set for it.
  if (err && !IsError(err, *capped)) reply.err = err;
  // Sorts transport errors into coarse kinds. Other codes leave the failure at its default, and so
  // does an ended context, which shows in err alone.
  switch (outcome.code) {
    case CURLE_OPERATION_TIMEDOUT:
      reply.failure = NetFailure::kTimeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      reply.failure = NetFailure::kResolve;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      reply.failure = NetFailure::kConnect;
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace qel
