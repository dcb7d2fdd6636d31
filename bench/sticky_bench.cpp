// The sticky wall: listing a wall of 5,000 card files (every listing re-reads
// and parses every file), and the save of a wall in which one card's text
// changed (one file written and flushed; the other 4,999 compared in memory).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/logger.h"
#include "common/vault_paths.h"
#include "controller/sticky.h"
#include "service/assets/sticky.h"
#include "service/vault/vault_session.h"
#include "service/vault/vault_state.h"

using namespace qel;

namespace {

constexpr int kCards = 5000;

// A vault whose wall holds kCards cards of a few lines each, saved once;
// current with an owner of its state, as an opened vault is.
struct BenchWall {
  std::string root;
  std::vector<Sticky> cards;
  VaultSession session;

  explicit BenchWall(int count = kCards) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-sticky-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/personal");
    SetupVault(root);
    SetCurrentVaultState(NewVaultState(nullptr));
    session = VaultSession{CurrentVault(), nullptr, CurrentVaultState()};
    for (int i = 0; i < count; ++i) {
      Sticky c;
      c.ID = Sprintf("c%05d", i);
      c.List = i % 3 ? "Work" : "默认";
      c.Text = Sprintf("## Task %d\n\n- [ ] call the supplier about order %d\n- [x] 整理会议记录", i, i * 7);
      c.Color = "yellow";
      c.Look = "tape-top";
      c.X = 10 + (i % 8) * 278;
      c.Y = 10 + (i / 8) * 278;
      c.Col = i % 8;
      c.Row = i / 8;
      c.Created = c.Updated = "2026-09-01T08:00";
      cards.push_back(c);
    }
    if (!SaveStickies(session, cards, std::nullopt).ok()) std::abort();
    // The browser posts back what the listing gave it (values past the
    // wall's bounds clamped, in the wall's order).
    Result<std::vector<Sticky>> listed = LoadStickies(session);
    if (!listed.ok() || listed->size() != cards.size()) std::abort();
    cards = std::move(*listed);
  }
  ~BenchWall() {
    SetCurrentVaultState(nullptr);
    session.state->Close();
    SetupVault("");
    std::filesystem::remove_all(root);
  }
};

void BM_LoadWall5000(benchmark::State& state) {
  BenchWall wall;
  for (auto _ : state) {
    Result<std::vector<Sticky>> cards = LoadStickies(wall.session);
    if (!cards.ok() || cards->size() != kCards) std::abort();
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_LoadWall5000)->Unit(benchmark::kMillisecond);

// The whole wall posted with one card's text changed: a wall of 200 cards
// and one of 5,000.
void BM_SaveOneChangedCard(benchmark::State& state) {
  BenchWall wall(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    wall.cards[42].Text = Sprintf("edited %d", round++);
    Result<StickySaveResult> saved = SaveStickies(wall.session, wall.cards, std::vector<std::string>{});
    if (!saved.ok()) std::abort();
  }
}
BENCHMARK(BM_SaveOneChangedCard)->Arg(200)->Arg(kCards)->Unit(benchmark::kMillisecond);

// The same through the route's handler: the posted body (the listed wall as
// the browser sends it, about 1.6 MB for 5,000 cards) bound, saved and
// answered.
void BM_PostWallOneChangedCard(benchmark::State& state) {
  BenchWall wall(static_cast<int>(state.range(0)));
  std::string bodies[2];
  for (int i = 0; i < 2; ++i) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (Sticky card : wall.cards) {
      if (card.ID == wall.cards[42].ID) card.Text = Sprintf("edited %d", i);
      list.push_back(StickyToJSON(card));
    }
    bodies[i] = nlohmann::ordered_json{{"stickies", list}, {"deleted", nlohmann::ordered_json::array()}}.dump();
  }
  state.counters["body_bytes"] = static_cast<double>(bodies[0].size());
  int round = 0;
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.path = "/api/stickies";
    req.body = bodies[round++ % 2];
    const Response res = HandleSaveStickies(req);
    if (res.status != 200) std::abort();
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_PostWallOneChangedCard)->Arg(200)->Arg(kCards)->Unit(benchmark::kMillisecond);

// Binding that body alone.
void BM_BindWallBody5000(benchmark::State& state) {
  BenchWall wall;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Sticky& card : wall.cards) list.push_back(StickyToJSON(card));
  const std::string body =
      nlohmann::ordered_json{{"stickies", list}, {"deleted", nlohmann::ordered_json::array()}}.dump();
  for (auto _ : state) {
    Result<StickyWallPost> post = BindStickyWall(body);
    if (!post.ok() || post->cards.size() != kCards) std::abort();
    benchmark::DoNotOptimize(post);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BindWallBody5000)->Unit(benchmark::kMillisecond);

// One card's text changed through the compare-and-set of the assistant's
// proposals: one file written and flushed.
void BM_SaveOneCardCAS(benchmark::State& state) {
  BenchWall wall;
  std::string current = wall.cards[7].Text;
  int round = 0;
  for (auto _ : state) {
    std::string next = Sprintf("assistant %d", round++);
    Sticky out;
    if (SetStickyTextIf(wall.session, wall.cards[7].ID, next, current, &out)) std::abort();
    current = next;
  }
}
BENCHMARK(BM_SaveOneCardCAS)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ScopedLogCapture quiet;  // one "[sticky] saved wall" line per save otherwise
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
