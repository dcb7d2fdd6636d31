// The topic graph of a vault: its topics (from the documents' manual and AI
// tags and from the conversations' topics, variant forms folded onto one
// key by service/search/topiccanon.h) as nodes, and their relations as
// links of seven kinds. buildGraph computes one graph from the database;
// graphcache.h keeps built graphs and is the way every caller reaches it.
#ifndef QEL_SERVICE_SEARCH_GRAPH_H_
#define QEL_SERVICE_SEARCH_GRAPH_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "service/vault/vault_session.h"

namespace qel {

struct GraphDoc {
  std::string Path;   // "path": vault-relative, "/" separators
  std::string Title;  // "title"
};

struct GraphNode {
  std::string ID;              // "id": "topic:" + the topic's canonical key
  std::string Type = "topic";  // "type"
  std::string Label;           // "label": the display name
  std::vector<GraphDoc> Docs;  // "docs", left out when empty; by path
  int Val = 1;                 // "val": the number of Docs, at least 1
  TimeValue Time;              // "time": not filled (the zero time)
};

// Undirected in meaning; one link per pair of nodes.
struct GraphLink {
  std::string Source;  // "source": a node id
  std::string Target;  // "target"
  std::string Kind;    // "kind": usertag, ref, cotag, co, aspect, semantic, concept
  int Weight = 0;      // "weight"
};

struct GraphData {
  int Days = 0;                  // "days": the window asked for; 0 = all time
  std::vector<GraphNode> Nodes;  // "nodes": in rank order
  std::vector<GraphLink> Links;  // "links": in the order they were made
  double SemanticMin = 0;        // "semantic_min": threshold of the semantic links
  bool SemanticAuto = false;     // "semantic_auto": no minimum was asked for
  int BridgeDocs = 0;            // "bridge_docs": node documents with chunk vectors
  double MergeMin = 0;           // "merge_min": merge threshold used; 0 = no vector merging
  bool MergeAuto = false;        // "merge_auto": the merge minimum asked for was 0
};

// The node keys of each document (path -> keys in node rank order), for
// the documents of the graph's nodes.
using DocTopics = std::map<std::string, std::vector<std::string>>;

// Whether a tag or conversation topic may be a topic: trimmed of white
// space, at least 2 characters (code points), not "md", "personal" or
// "post" in any case, and holding at least one letter.
bool keepGraphTerm(std::string_view term);

// Builds one graph. days > 0 keeps the documents and conversations updated
// within the last `days` calendar days; maxNodes <= 0 means 200, above 2000
// means 2000; semMin <= 0 asks for the automatic semantic threshold;
// mergeMin goes to buildTopicCanon as it is (0 automatic, < 0 no vector
// merging). Only a failed read of the window's documents or conversations
// fails it.
Result<GraphData> buildGraph(const VaultSession& session, int days, int maxNodes, double semMin, double mergeMin);

// The graph as the page reads it: compact JSON, members in the order above.
std::string GraphDataJSON(const GraphData& g);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_GRAPH_H_
