// The conversation store: adding a message to a conversation of 500
// messages (the whole file is written again, flushed, and its rows
// changed), and the reconciliation at vault open over 1,000 conversation
// files that nothing changed.
//
// The vaults are made fresh in temporary folders; the messages are of
// chat-like length, every fourth an assistant's with a tool event.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/format.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/assistant/conversation.h"
#include "service/vault/vault_session.h"

using namespace qel;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "conversation_bench: " << what << "\n";
  std::exit(1);
}

struct BenchVault {
  std::string root;
  VaultSession session;

  BenchVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-conv-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root = tmpl;
    // Current, so that the boot step sees its vault open.
    SetupVault(root);
    session.vault = CurrentVault();
    auto db = Database::Open(session.vault->paths.DatabaseDir + "/" + kDatabaseFileName);
    if (!db.ok()) Fail(db.error().message());
    session.db = *db;
  }
  ~BenchVault() {
    session.db->Close();
    SetupVault("");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // A conversation of `n` messages, written as the chat writes them: each
  // appended through the store (the file rewritten each time) would take
  // minutes for 1,000 conversations, so the rows are inserted and the file
  // written once from them.
  uint64_t MakeConversation(int n, int seed) {
    Result<Conversation> c = CreateConversation(session, Sprintf("Conversation %d about budgets", seed));
    if (!c.ok()) Fail(c.error().message());
    Result<LoadedConversation> done = ReplaceMessages(session, c->ID, [&](std::vector<ChatMessage>& messages) {
      for (int i = 0; i < n; ++i) messages.push_back(MessageText(i, seed));
      return Error();
    });
    if (!done.ok()) Fail(done.error().message());
    return c->ID;
  }

  static ChatMessage MessageText(int i, int seed) {
    ChatMessage m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = Sprintf(
        "Message %d of %d: the quarterly review covers budget, hiring and the roadmap; 本周讨论了预算、招聘与路线图。"
        "Which of the notes under personal/post/plans say what the next steps are, and who owns them?",
        i, seed);
    if (i % 2 == 1) {
      m.Content += " The plans name three owners and a date for each step; the review is on Friday.";
      m.Model = "qwen-plus";
      m.Usage = TokenUsage{1200, 300};
    }
    if (i % 4 == 3) m.ToolEvents.push_back(ToolEvent{"doc_read", "personal/post/plans/q3.md", {}, "", "", {}});
    return m;
  }
};

void BM_AddMessageTo500(benchmark::State& state) {
  BenchVault vault;
  const uint64_t id = vault.MakeConversation(500, 0);
  ChatMessage reply = BenchVault::MessageText(501, 0);
  for (auto _ : state) {
    Result<ChatMessage> added = AddMessage(vault.session, id, reply);
    if (!added.ok()) {
      state.SkipWithError(added.error().message().c_str());
      break;
    }
    state.PauseTiming();
    Result<bool> removed = DeleteTrailingAssistant(vault.session, id);
    if (!removed.ok() || !*removed) Fail("remove the added reply");
    state.ResumeTiming();
  }
}

void BM_ReconcileUnchanged1000(benchmark::State& state) {
  BenchVault vault;
  for (int i = 0; i < 1000; ++i) vault.MakeConversation(12, i);
  const BootJob job{Context::Background(), vault.session};
  for (auto _ : state) ReconcileConversations(job);
}

}  // namespace

BENCHMARK(BM_AddMessageTo500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReconcileUnchanged1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
