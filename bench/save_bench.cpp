// Typing in a large vault (bench/big_vault.h: $QEL_BIG_VAULT documents,
// 1000, 10000 or 100000, default 100000) served over HTTP in this process,
// beside what a careful program pays to put the same bytes on disk:
//
//   BM_DurableWrite      the floor: the save's bytes written to a temporary
//                        file, fsync, rename over the document, fsync of
//                        the folder
//   BM_BareHttpDurableWrite
//                        the floor of a save over HTTP: the same request
//                        to a bare cpp-httplib server in this process, set
//                        up as qel's (bare_http.h), that writes the body's
//                        bytes as BM_DurableWrite does and answers with a
//                        reply of the save's shape
//   BM_SaveRoute         POST /api/doc with the revision the text was made
//                        from, one character typed since the last save (the
//                        page's save while typing)
//   BM_SaveDocRevision   the same save without HTTP
//   BM_SaveMemory        1,000 such saves over four connections, with the
//                        recent list read after every tenth (one iteration):
//                        RssAnon in MiB when the open ended (open_MiB),
//                        before and after the saves, the growth over them
//                        (grown_MiB) and since the open (since_open_MiB),
//                        and RssAnon once the freed heap is given back
//                        (trimmed_MiB): the rest is live, most of it the
//                        database connections' page caches (sqlite_MiB,
//                        what SQLite holds then)
//
// The saves go to a document of the bench's own (personal/post/save-bench/
// typing.md, about 20 KB), removed with its folder, its versions and its
// row at the end. Every benchmark types into the same text, so each writes
// as many bytes as the others at that point of the run. The client builds a
// request's body as cheaply as the page's JSON.stringify does: the text
// escaped in one pass, the runs between escapes copied whole
// (AppendJSONString), and reads the reply's revision with a JSON parse, as
// the page does. The vault is opened, and its index brought up to date,
// before the first benchmark: the first run on a new vault indexes it
// (minutes at 100,000). The floor is bound by the disk's flush; compare
// `dd if=/dev/zero of=x bs=20k count=1 conv=fsync` too. Add
// --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_http.h"
#include "big_vault.h"
#include "common/free_memory.h"
#include "common/jsonutil.h"
#include "models/db.h"
#include "models/document.h"
#include "served_vault.h"
#include "service/documents/document.h"
#include "service/documents/revision.h"
#include "service/vault/vault_session.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr char kFolder[] = "personal/post/save-bench";
constexpr char kDoc[] = "personal/post/save-bench/typing.md";

int VaultSize() {
  const char* n = std::getenv("QEL_BIG_VAULT");
  return n != nullptr && *n != '\0' ? std::atoi(n) : 100000;
}

// About 20 KB of notes in English and Chinese, to which the typing adds.
std::string StartText() {
  std::string text = "# Weekly notes\n\n";
  for (int line = 0; text.size() < 20 * 1024; ++line) {
    text += "Paragraph " + std::to_string(line) +
            ": the quarterly review covers budget, hiring and the roadmap; 本周讨论了预算、招聘与路线图。\n\n";
  }
  return text;
}

struct Typing {
  bench::ServedVault* served = nullptr;
  std::string text = StartText();
  std::string revision;
  int typed = 0;
  double open_rss = 0;  // RssAnon (MiB) when the open's boot work ended

  // One more character, as a person types: a word, then a space.
  void Type() { text += ++typed % 6 == 0 ? ' ' : static_cast<char>('a' + typed % 26); }
  std::string Full() const { return served->vault() + "/" + kDoc; }
};

double RssAnonMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024.0;
  }
  return -1;
}

Typing& Doc() {
  static Typing* typing = [] {
    // The allocator as qel server has it.
    FixAllocatorThresholds();
    auto* t = new Typing;
    t->served = bench::ServeBooted("save-bench", bench::BigVault(VaultSize()));
    t->open_rss = RssAnonMiB();
    SavedRevision saved = SaveDocRevision(CurrentSession(), kDoc, t->text, std::nullopt);
    if (saved.err) t->served->Fail(saved.err.message());
    t->revision = saved.revision;
    std::cerr << "RssAnon " << t->open_rss << " MiB when the open ended, " << RssAnonMiB()
              << " MiB after the first save\n";
    std::atexit([] {
      // Its row too: an open keeps a row whose file has gone and matches no
      // other file, which the floor of bench/open_bench then trips over.
      if (VaultSession session = CurrentSession(); session.db) (void)DeleteDocByPath(*session.db, kDoc);
      std::error_code ec;
      fs::remove_all(Doc().served->vault() + "/" + kFolder, ec);
      fs::remove_all(Doc().served->vault() + "/.versions/" + kFolder, ec);
    });
    return t;
  }();
  return *typing;
}

// The page's save of `text`, made from `revision`, to which the reply's
// revision is stored; false (and the benchmark skipped) on a failure.
bool PostSave(benchmark::State& state, httplib::Client& client, const std::string& text, std::string& revision) {
  std::string body = "{\"path\":";
  AppendJSONString(body, kDoc);
  body += ",\"content\":";
  AppendJSONString(body, text);
  body += ",\"base_revision\":";
  AppendJSONString(body, revision);
  body += '}';
  auto res = client.Post("/api/doc", body, "application/json");
  if (!res || res->status != 200) {
    state.SkipWithError(
        ("POST /api/doc: " + (res ? std::to_string(res->status) + " " + res->body : "no reply")).c_str());
    return false;
  }
  revision = nlohmann::json::parse(res->body).value("revision", "");
  return true;
}

bool PostSave(benchmark::State& state, httplib::Client& client, Typing& doc) {
  doc.Type();
  return PostSave(state, client, doc.text, doc.revision);
}

void BM_SaveRoute(benchmark::State& state) {
  Typing& doc = Doc();
  for (auto _ : state) {
    if (!PostSave(state, doc.served->client(), doc)) break;
  }
  state.counters["bytes"] = static_cast<double>(doc.text.size());
}

void BM_SaveDocRevision(benchmark::State& state) {
  Typing& doc = Doc();
  for (auto _ : state) {
    doc.Type();
    SavedRevision saved = SaveDocRevision(CurrentSession(), kDoc, doc.text, doc.revision);
    if (saved.err) {
      state.SkipWithError(saved.err.message().c_str());
      break;
    }
    doc.revision = std::move(saved.revision);
  }
}

// `bytes` put in place of dir/durable.bin as a careful program does it.
bool WriteDurably(const std::string& dir, std::string_view bytes) {
  const std::string target = dir + "/durable.bin";
  const std::string temp = dir + "/.durable.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok =
      fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

// The bytes the next save writes, put beside the document.
void BM_DurableWrite(benchmark::State& state) {
  Typing& doc = Doc();
  const std::string dir = doc.served->vault() + "/" + kFolder;
  for (auto _ : state) {
    doc.Type();
    if (!WriteDurably(dir, doc.text)) {
      state.SkipWithError("durable write failed");
      break;
    }
  }
  ::unlink((dir + "/durable.bin").c_str());
}

// The bare server of BM_BareHttpDurableWrite, for the whole run.
struct BareSaver {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  uint64_t saves = 0;  // the replies' revisions

  explicit BareSaver(const std::string& dir) {
    bench::SetUpLikeQel(server);
    server.Post("/api/doc", [this, dir](const httplib::Request& req, httplib::Response& res) {
      if (!WriteDurably(dir, req.body)) {
        res.status = 500;
        return;
      }
      std::string reply = R"({"message":"saved","path":)";
      AppendJSONString(reply, kDoc);
      reply += R"(,"revision":")" + std::to_string(++saves) + "\"}";
      res.set_content(std::move(reply), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
};

void BM_BareHttpDurableWrite(benchmark::State& state) {
  Typing& doc = Doc();
  const std::string dir = doc.served->vault() + "/" + kFolder;
  static BareSaver* saver = new BareSaver(dir);  // the vault's folder outlives it
  static std::unique_ptr<httplib::Client> client = bench::PageClient(saver->port);
  std::string revision;
  for (auto _ : state) {
    doc.Type();
    if (!PostSave(state, *client, doc.text, revision)) break;
  }
  ::unlink((dir + "/durable.bin").c_str());
}

void BM_SaveMemory(benchmark::State& state) {
  Typing& doc = Doc();
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(doc.served->NewClient());
  double before = 0, after = 0;
  for (auto _ : state) {
    before = RssAnonMiB();
    for (int i = 0; i < 1000; ++i) {
      httplib::Client& client = *clients[i % clients.size()];
      if (!PostSave(state, client, doc)) break;
      if (i % 10 == 9 && !client.Get("/api/doc/recent")) {
        state.SkipWithError("GET /api/doc/recent: no reply");
        break;
      }
    }
    after = RssAnonMiB();
  }
  // What of the growth is freed heap the allocator keeps, and what is live.
  ::malloc_trim(0);
  state.counters["trimmed_MiB"] = RssAnonMiB();
  state.counters["sqlite_MiB"] = static_cast<double>(sqlite3_memory_used()) / (1 << 20);
  state.counters["open_MiB"] = doc.open_rss;
  state.counters["before_MiB"] = before;
  state.counters["after_MiB"] = after;
  state.counters["grown_MiB"] = after - before;
  state.counters["since_open_MiB"] = after - doc.open_rss;
}

}  // namespace

BENCHMARK(BM_DurableWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareHttpDurableWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveRoute)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveDocRevision)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
