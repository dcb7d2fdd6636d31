// For tests of the topic graph: a vault with helpers that write the rows
// the graph is built from (documents with their tags, conversations with
// topics and read documents, topic vectors, synonym rows). Header-only.
#ifndef QEL_SERVICE_SEARCH_GRAPH_TEST_ENV_H_
#define QEL_SERVICE_SEARCH_GRAPH_TEST_ENV_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "models/conversation.h"
#include "models/document.h"
#include "models/synonymmap.h"
#include "models/topicvec.h"
#include "service/search/graph.h"
#include "service/search/graphcache.h"
#include "service/search/vectorcache.h"
#include "service/vault/test_vault.h"

namespace qel {

class GraphTestBase : public ::testing::Test {
 protected:
  Database& db() { return vault_.db(); }
  const VaultSession& session() { return vault_.session(); }

  // A moment `minutes` after a fixed start, so that documents and
  // conversations can be told apart by age.
  static TimeValue At(int minutes) {
    return LocalTimeOf(TimeInstant(std::chrono::seconds(1'700'000'000) + std::chrono::minutes(minutes)));
  }

  uint64_t AddDoc(const std::string& rel, const std::string& ai_tags, const std::string& manual_tags = "",
                  const std::string& title = "", const std::string& summary = "", int minute = 0) {
    Document d;
    d.RelPath = rel;
    d.Title = title;
    d.Tags = ai_tags;
    d.ManualTags = manual_tags;
    d.Summary = summary;
    d.CreatedAt = d.UpdatedAt = At(minute);
    Result<uint64_t> id = UpsertDoc(db(), d);
    EXPECT_TRUE(id.ok());
    return id.value_or(0);
  }

  // A conversation with the topics (and topic tokens JSON) whose one
  // assistant message read the documents `read`.
  uint64_t AddConv(const std::string& topics, const std::vector<std::string>& read = {},
                   const std::string& tokens = "", int minute = 0) {
    Conversation c;
    c.Title = "c";
    c.UUID = "conv-" + std::to_string(++convs_);
    c.CreatedAt = c.UpdatedAt = At(minute);
    c.Topics = topics;
    c.TopicTokens = tokens;
    EXPECT_FALSE(InsertConversation(db(), c));
    ChatMessage m;
    m.ConversationID = c.ID;
    m.Role = "assistant";
    m.Content = "answer";
    m.CreatedAt = c.CreatedAt;
    for (const std::string& p : read) m.ToolEvents.push_back(ToolEvent{"doc_read", p, {}, "", "", {}});
    EXPECT_FALSE(InsertMessage(db(), m));
    return c.ID;
  }

  void AddVectors(const std::vector<std::pair<std::string, std::vector<float>>>& terms,
                  const std::string& model = "emb") {
    std::vector<TopicVector> rows;
    for (const auto& [term, v] : terms) rows.push_back(TopicVector{term, EncodeVector(v), model, {}});
    EXPECT_FALSE(UpsertTopicVectors(db(), rows));
  }

  void AddSynonym(const std::string& term, const std::string& canonical, const std::string& aspect = "") {
    EXPECT_FALSE(UpsertSynonymMap(db(), {SynonymMap{term, canonical, aspect, "m", {}}}));
  }

  GraphData Build(int days = 0, int max_nodes = 0, double sem = 0, double merge = 0) {
    Result<GraphData> g = buildGraph(session(), days, max_nodes, sem, merge);
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.value_or(GraphData{});
  }

  static const GraphNode* Node(const GraphData& g, const std::string& key) {
    for (const GraphNode& n : g.Nodes) {
      if (n.ID == "topic:" + key) return &n;
    }
    return nullptr;
  }
  static std::vector<std::string> NodeKeys(const GraphData& g) {
    std::vector<std::string> out;
    for (const GraphNode& n : g.Nodes) out.push_back(n.ID.substr(6));
    return out;
  }
  // "source>target kind weight" of each link, in order.
  static std::vector<std::string> LinkTexts(const GraphData& g) {
    std::vector<std::string> out;
    for (const GraphLink& l : g.Links) {
      out.push_back(l.Source.substr(6) + ">" + l.Target.substr(6) + " " + l.Kind + " " + std::to_string(l.Weight));
    }
    return out;
  }

  TestVault vault_;
  int convs_ = 0;
};

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_GRAPH_TEST_ENV_H_
