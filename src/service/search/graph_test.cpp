#include "service/search/graph.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "models/doclink.h"
#include "service/search/graph_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

TEST(KeepGraphTermTest, Filters) {
  struct Case {
    const char* term;
    bool keep;
  } cases[] = {
      {"md", false},     {" Personal ", false}, {"POST", false}, {"x", false},   {"中", false},
      {"42", false},     {"2024", false},       {"", false},     {"  ", false},  {"+-", false},
      {"a-", true},      {"中文", true},        {" ab ", true},  {"C++", true},  {"mdx", true},
  };
  for (const Case& c : cases) EXPECT_EQ(keepGraphTerm(c.term), c.keep) << c.term;
}

class GraphBuildTest : public GraphTestBase {};

TEST_F(GraphBuildTest, EmptyVault) {
  const GraphData g = Build();
  EXPECT_EQ(nlohmann::json::parse(GraphDataJSON(g)),
            nlohmann::json::parse(R"({"days":0,"nodes":[],"links":[],"semantic_min":0.5,"semantic_auto":true,)"
                                  R"("bridge_docs":0,"merge_min":0.87,"merge_auto":true})"));
  EXPECT_EQ(GraphDataJSON(g).substr(0, 30), R"({"days":0,"nodes":[],"links":[)");
}

TEST_F(GraphBuildTest, DocumentTopicsBecomeNodes) {
  AddDoc("personal/post/b.md", "Go, md, post, x, 2024", "Personal,Rust", "Beta");
  AddDoc("personal/post/a.md", "go", "", "", "", 5);
  AddDoc("personal/post/.md", "rust");
  const GraphData g = Build();
  EXPECT_EQ(NodeKeys(g), (Strings{"go", "rust"}));
  const GraphNode* go = Node(g, "go");
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(go->Type, "topic");
  EXPECT_EQ(go->Label, "go");  // the first document met is the newest
  ASSERT_EQ(go->Docs.size(), 2u);
  EXPECT_EQ(go->Docs[0].Path, "personal/post/a.md");
  EXPECT_EQ(go->Docs[0].Title, "a");  // no title: the file name
  EXPECT_EQ(go->Docs[1].Title, "Beta");
  EXPECT_EQ(go->Val, 2);
  EXPECT_EQ(Node(g, "rust")->Docs[0].Title, "");  // ".md" is cut too
  for (const GraphNode& n : g.Nodes) EXPECT_EQ(n.Val, static_cast<int>(n.Docs.size()));

  const nlohmann::json j = nlohmann::json::parse(GraphDataJSON(g));
  EXPECT_EQ(j["nodes"][0]["time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["nodes"][0].size(), 6u);
  EXPECT_EQ(j["links"][0], (nlohmann::json{{"source", "topic:go"}, {"target", "topic:rust"},
                                           {"kind", "cotag"}, {"weight", 1}}));
}

TEST_F(GraphBuildTest, ConversationTopics) {
  AddDoc("personal/post/ml.md", "", "", "Notes", "About alpha and beta and gamma");
  AddDoc("personal/post/g.md", "Gamma");
  // Only alone-standing topics: no document carries them, none it read matches.
  AddConv("Lonely", {"personal/post/ml.md"});
  // The first two topics collect the documents read; the third still counts.
  AddConv("Alpha,Beta,Gamma", {"personal\\post\\ml.md", "personal/post/ml.md", "personal/post/missing.md"});
  // A topic found through its keywords.
  AddConv("Learning stuff", {"personal/post/ml.md"}, R"({"Learning stuff":["GAMMA"]})");
  const GraphData g = Build();
  EXPECT_EQ(Node(g, "lonely"), nullptr);
  ASSERT_NE(Node(g, "alpha"), nullptr);
  EXPECT_EQ(Node(g, "alpha")->Docs.size(), 1u);
  EXPECT_EQ(Node(g, "beta")->Docs[0].Path, "personal/post/ml.md");
  ASSERT_NE(Node(g, "gamma"), nullptr);
  EXPECT_EQ(Node(g, "gamma")->Docs.size(), 1u);  // only its own tag's document
  EXPECT_EQ(Node(g, "gamma")->Label, "Gamma");
  ASSERT_NE(Node(g, "learning stuff"), nullptr);
  const Strings links = LinkTexts(g);
  // alpha and beta also share ml.md: their link is a "cotag" one.
  for (const char* want : {"alpha>beta cotag 2", "alpha>gamma co 1", "beta>gamma co 1"}) {
    EXPECT_NE(std::find(links.begin(), links.end(), want), links.end()) << want;
  }
}

TEST_F(GraphBuildTest, NodeCap) {
  Error err = db().WithTransaction([&] {
    for (int i = 0; i < 2100; ++i) AddDoc("personal/post/" + std::to_string(i) + ".md", "t" + std::to_string(i));
    return Error();
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(Build(0, 0).Nodes.size(), 200u);
  EXPECT_EQ(Build(0, -5).Nodes.size(), 200u);
  EXPECT_EQ(Build(0, 10).Nodes.size(), 10u);
  EXPECT_EQ(Build(0, 5000).Nodes.size(), 2000u);
}

TEST_F(GraphBuildTest, Ranking) {
  AddDoc("personal/post/1.md", "zeta, beta", "", "", "", 1);
  AddDoc("personal/post/2.md", "alpha", "", "", "", 1);
  AddDoc("personal/post/3.md", "newer", "", "", "", 2);
  AddDoc("personal/post/4.md", "two, two2", "", "", "", 0);
  AddDoc("personal/post/5.md", "two, two2", "", "", "", 0);
  // Score 4 (two documents) first; score 2 by last seen, then by key.
  EXPECT_EQ(NodeKeys(Build()), (Strings{"two", "two2", "newer", "alpha", "beta", "zeta"}));
}

TEST_F(GraphBuildTest, OneLinkPerPairSumsItsKinds) {
  AddDoc("personal/post/a.md", "", "Red, Blue");
  AddDoc("personal/post/b.md", "red, blue");
  AddConv("Red,Blue");
  const GraphData g = Build();
  // usertag 1 (a.md), cotag 1 (b.md only: a.md's pair is its own manual
  // tags), co 1, in one link of the first kind.
  EXPECT_EQ(LinkTexts(g), (Strings{"blue>red usertag 3"}));
}

TEST_F(GraphBuildTest, WindowLeavesOutOlderRows) {
  AddDoc("personal/post/old.md", "Old");
  Document recent;
  recent.RelPath = "personal/post/new.md";
  recent.Tags = "Fresh";
  ASSERT_TRUE(UpsertDoc(db(), recent).ok());  // now
  EXPECT_EQ(NodeKeys(Build(7)), (Strings{"fresh"}));
  EXPECT_EQ(Build(7).Days, 7);
  EXPECT_EQ(NodeKeys(Build(0)).size(), 2u);
}

// "ref" links come from the links leaving the documents of the nodes; the
// other documents' links are never read, and a graph of fewer than two
// topic documents reads none (the links table unreadable shows a read as a
// logged failure).
TEST_F(GraphBuildTest, RefLinksReadOnlyFromTopicDocuments) {
  auto link = [&](uint64_t from, std::vector<uint64_t> to) {
    std::vector<DocLink> links;
    for (uint64_t t : to) {
      DocLink l;
      l.TargetDocID = t;
      l.TargetRaw = "t" + std::to_string(t);
      links.push_back(l);
    }
    ASSERT_TRUE(ReplaceDocLinks(db(), from, links).ok());
  };
  const uint64_t plain = AddDoc("personal/post/plain.md", "");
  const uint64_t other = AddDoc("personal/post/other.md", "");
  link(plain, {other});
  link(other, {plain});
  auto readsLinks = [&] {
    ScopedLogCapture logs;
    (void)Build();
    for (const std::string& line : logs.Lines()) {
      if (line.find("ref edges skipped") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(db().Exec("ALTER TABLE doc_links RENAME TO doc_links_away").ok());
  EXPECT_FALSE(readsLinks());  // no topics
  const uint64_t go = AddDoc("personal/post/go.md", "go");
  EXPECT_FALSE(readsLinks());  // one topic document
  const uint64_t rust = AddDoc("personal/post/rust.md", "rust");
  EXPECT_TRUE(readsLinks());
  ASSERT_TRUE(db().Exec("ALTER TABLE doc_links_away RENAME TO doc_links").ok());

  link(go, {rust, plain});
  link(rust, {go});
  link(plain, {rust});  // from a document without topics: no bridge
  EXPECT_EQ(LinkTexts(Build()), (Strings{"go>rust ref 2"}));
}

}  // namespace
}  // namespace qel
