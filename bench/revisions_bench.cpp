// POST /api/revisions for the ten items a page has open (four documents of
// 20 KB, two whiteboards of 100 KB, two mind maps, a sheet and a sticky
// card), over HTTP (one keep-alive connection) to a server in this
// process, as the page's periodic check sends it. state.range(0) 1: the
// files have sat for over a second and were checked before, so each costs
// one lstat (the usual poll); 0: nothing is known of them, so each is read
// and hashed (the first poll after they changed).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/format.h"
#include "served_vault.h"
#include "service/documents/revision.h"
#include "service/documents/revision_test_util.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// `size` bytes of a JSON object.
std::string JSONOfSize(size_t size) {
  std::string s = "{\n  \"elements\": [\n";
  for (int i = 0; s.size() < size; ++i) s += Sprintf("    {\"id\": \"e%d\", \"x\": %d, \"y\": %d},\n", i, i, i * 2);
  return s + "    {}\n  ]\n}\n";
}

// The ten open items of a served vault, and the body that asks for them.
std::string OpenItems(const std::string& vault) {
  nlohmann::json items = nlohmann::json::array();
  std::string text = "# Notes\n\n";
  while (text.size() < 20 * 1024) text += "A paragraph of the weekly notes; 本周讨论了预算与路线图。\n\n";
  for (int i = 0; i < 4; ++i) {
    const std::string rel = Sprintf("personal/post/open/doc%d.md", i);
    Write(vault + "/" + rel, text);
    items.push_back({{"kind", "doc"}, {"path", rel}});
  }
  for (int i = 0; i < 2; ++i) {
    Write(Sprintf("%s/personal/whiteboard/Plans/board%d.excalidraw.json", vault, i), JSONOfSize(100 * 1024));
    items.push_back({{"kind", "whiteboard"}, {"path", Sprintf("Plans/board%d", i)}});
    Write(Sprintf("%s/personal/mindmap/map%d.smm.json", vault, i), JSONOfSize(20 * 1024));
    items.push_back({{"kind", "mindmap"}, {"path", Sprintf("map%d", i)}});
  }
  Write(vault + "/personal/sheet/budget.sheet.json", JSONOfSize(50 * 1024));
  items.push_back({{"kind", "sheet"}, {"path", "budget"}});
  Write(vault + "/personal/sticky/a1b2c3d4.md", "---\ncolor: yellow\nseq: 0\n---\n\nBuy milk\n");
  items.push_back({{"kind", "sticky"}, {"path", "a1b2c3d4"}});
  return nlohmann::json{{"items", items}}.dump();
}

// One poll; its reply must be ten revisions.
void Poll(bench::ServedVault& served, const std::string& body) {
  httplib::Result res = served.client().Post("/api/revisions", body, "application/json");
  if (!res || res->status != 200) served.Fail(res ? Sprintf("answered %d: %s", res->status, res->body) : "no reply");
  const nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (!reply.is_object() || reply["revisions"].size() != 10 || reply["revisions"][0].get<std::string>().size() != 64) {
    served.Fail("unexpected reply: " + res->body);
  }
}

void BM_Revisions10(benchmark::State& state) {
  bench::ServedVault served("revisions_bench");
  const std::string body = OpenItems(served.vault());
  const bool known = state.range(0) == 1;
  if (known) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Poll(served, body);  // reads each file once, and remembers it
  }
  for (auto _ : state) {
    if (!known) ForgetRevisions();
    Poll(served, body);
  }
}

}  // namespace

BENCHMARK(BM_Revisions10)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
