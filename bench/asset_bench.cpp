// The whiteboard library's two hot routes, as the server runs them (the
// handler with its binding, the scan, the re-indent and the atomic write):
// saving a 10 MB scene over an existing one, and listing a library of
// 2,000 items in 40 folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "common/format.h"
#include "common/rawjson.h"
#include "common/vault_paths.h"
#include "controller/whiteboard.h"
#include "service/assets/whiteboard.h"
#include "service/vault/vault_session.h"

using namespace qel;

namespace {

// An Excalidraw scene of about `bytes` bytes: elements with geometry,
// style, points and text, as the editor writes them (compact).
std::string Scene(size_t bytes, int variant) {
  std::string s =
      Sprintf("{\"type\":\"excalidraw\",\"version\":2,\"source\":\"qel\",\"variant\":%d,\"elements\":[", variant);
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ",";
    s += Sprintf(
        "{\"id\":\"el%06d\",\"type\":\"arrow\",\"x\":%d.25,\"y\":-%d.5,\"width\":120.75,\"height\":1e2,"
        "\"angle\":0,\"strokeColor\":\"#1e1e1e\",\"backgroundColor\":\"transparent\",\"fillStyle\":\"solid\","
        "\"strokeWidth\":2,\"roughness\":1,\"opacity\":100,\"seed\":%d,\"isDeleted\":false,"
        "\"points\":[[0,0],[60.5,12.25],[120.75,100]],\"text\":\"step %d 步骤\","
        "\"startBinding\":{\"elementId\":\"el%06d\",\"focus\":0.1,\"gap\":4}}",
        i, i % 5000, i % 3000, 100000 + i, i, i > 0 ? i - 1 : 0);
  }
  s += "],\"appState\":{\"viewBackgroundColor\":\"#ffffff\",\"gridModeEnabled\":false,\"scrollX\":0,\"scrollY\":0,"
       "\"zoom\":{\"value\":1}},\"files\":{},\"qel\":{\"bgFollowsTheme\":true}}";
  return s;
}

struct BenchVault {
  std::string root;
  BenchVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-asset-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root = tmpl;
    SetupVault(root);
  }
  ~BenchVault() {
    SetupVault("");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::cerr << "asset_bench: " << what << "\n";
    std::exit(1);
  }
};

Request SaveRequest(const std::string& name, const std::string& data) {
  Request req;
  req.method = "POST";
  req.path = "/api/whiteboard";
  req.body = "{\"name\":\"" + name + "\",\"data\":" + data + "}";
  return req;
}

void BM_SaveWhiteboard10MB(benchmark::State& state) {
  BenchVault vault;
  const Request reqs[2] = {SaveRequest("bench/big", Scene(10 << 20, 0)), SaveRequest("bench/big", Scene(10 << 20, 1))};
  // Two saves first: the second stores the first text as a version, which
  // a save does at most every ten minutes; the timed saves are the common
  // case that replaces the file.
  if (HandleSaveWhiteboard(reqs[0]).status != 200 || HandleSaveWhiteboard(reqs[1]).status != 200) BenchVault::Fail("first saves");
  int next = 0;
  for (auto _ : state) {
    const Response res = HandleSaveWhiteboard(reqs[next]);
    if (res.status != 200) {
      state.SkipWithError(res.body.c_str());
      break;
    }
    next ^= 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reqs[0].body.size()));
}

// The save's own work without the disk: the 10 MB scene checked and laid
// out, the pieces dropped.
void BM_LayOutWhiteboard10MB(benchmark::State& state) {
  const std::string scene = Scene(10 << 20, 0);
  size_t out = 0;
  const std::function<void(std::string_view)> sink = [&](std::string_view piece) { out += piece.size(); };
  for (auto _ : state) {
    if (ScanAndFormatJSONTo(scene, JSONLayout::kIndent, sink) == JSONKind::kInvalid) {
      state.SkipWithError("invalid scene");
      break;
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scene.size()));
}

void BM_ListWhiteboards2000(benchmark::State& state) {
  BenchVault vault;
  const VaultSession session = CurrentSession();
  for (int i = 0; i < 2000; ++i) {
    if (Error err = SaveWhiteboard(session, Sprintf("folder%02d/board %04d", i % 40, i), "{\"elements\":[]}")) {
      BenchVault::Fail(err.message());
    }
  }
  Request req;
  req.method = "GET";
  req.path = "/api/whiteboards";
  for (auto _ : state) {
    const Response res = HandleListWhiteboards(req);
    if (res.status != 200) {
      state.SkipWithError(res.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
}

}  // namespace

BENCHMARK(BM_SaveWhiteboard10MB)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_LayOutWhiteboard10MB)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListWhiteboards2000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
