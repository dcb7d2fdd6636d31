#include "service/search/graph.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/conversation.h"
#include "models/doclink.h"
#include "models/document.h"
#include "models/synonymmap.h"
#include "service/documents/document.h"
#include "service/search/topic_tokens.h"
#include "service/search/topiccanon.h"
#include "service/search/topicvectors.h"
#include "service/search/vectorcache.h"

namespace qel {

namespace {

constexpr int kDefaultGraphNodes = 200;
constexpr int kMostGraphNodes = 2000;
// Partners each topic chooses for its "usertag" and "cotag" links.
constexpr size_t kTagLinkPartners = 4;

// Lower-case terms that are never topics.
const std::set<std::string, std::less<>> graphStopTerms = {"md", "personal", "post"};

// A document the build touched.
struct RegisteredDoc {
  std::string title;
  std::string search;  // lower-case title, tags and summary
};

// One topic, by canonical key.
struct TopicInfo {
  std::string display;
  std::set<std::string> docs;             // paths whose tags carry it
  int convs = 0;                          // conversations that carry it
  std::map<std::string, int> readDocs;    // documents read in its conversations
  std::map<std::string, int> co;          // later topics of its conversations
  TimeInstant lastSeen{};
};

std::string GraphDocPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The file name without a final ".md" (cut only from a name of 3 bytes or more).
std::string FileTitleOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() >= 3 && name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

// The current local time moved back by `days` calendar days.
TimeValue WindowStartFor(int days) {
  if (days <= 0) return TimeValue{};
  const TimeValue now = NowLocal();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.instant);
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  const auto instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(back)) +
                       (now.instant - secs);
  return LocalTimeOf(TimeInstant(instant.time_since_epoch()));
}

// The working state of one build (all local to it).
struct GraphBuild {
  GraphBuild(const VaultSession& s, TopicCanon c) : session(s), canon(std::move(c)) {}

  const VaultSession& session;
  TopicCanon canon;
  std::unordered_map<std::string, RegisteredDoc> docs;  // by normalised path
  std::unordered_map<std::string, uint64_t> ids;        // path -> document id
  std::unordered_map<std::string, TopicInfo> topics;    // by canonical key
  std::map<std::string, std::vector<std::string>> tokens;  // topic text -> keywords
  std::unordered_map<std::string, std::set<std::string>> manualKeys;  // window path -> manual-tag keys
  std::unordered_map<std::string, size_t> nodeAt;       // key -> position in Nodes
  std::unordered_map<std::string, size_t> linkAt;       // pair of node ids -> position in Links
  GraphData out;

  std::string KeyOf(std::string_view text) const {
    std::string low = utf8::ToLower(text);
    if (canon.canon) {
      auto it = canon.canon->find(low);
      if (it != canon.canon->end()) return it->second;
    }
    return low;
  }

  TopicInfo& Topic(const std::string& key, const std::string& written) {
    auto [it, fresh] = topics.try_emplace(key);
    if (fresh) {
      it->second.display = written;
      if (canon.display) {
        if (auto shown = canon.display->find(key); shown != canon.display->end()) it->second.display = shown->second;
      }
    }
    return it->second;
  }

  void Register(const Document& d, const std::string& path) {
    if (docs.count(path)) return;
    docs[path] = RegisteredDoc{d.Title.empty() ? FileTitleOf(path) : d.Title,
                               utf8::ToLower(d.Title + " " + d.Tags + " " + d.Summary)};
    ids[path] = d.ID;
  }

  bool IsNode(const std::string& key) const { return nodeAt.count(key) > 0; }

  // One link per pair of nodes: a later contribution adds its weight to
  // the pair's link and keeps its kind and direction.
  void AddLink(const std::string& source, const std::string& target, const char* kind, int weight) {
    if (source == target) return;
    std::string pair = source < target ? source + '\0' + target : target + '\0' + source;
    auto [it, fresh] = linkAt.try_emplace(std::move(pair), out.Links.size());
    if (fresh) {
      out.Links.push_back(GraphLink{source, target, kind, weight});
    } else {
      out.Links[it->second].Weight += weight;
    }
  }
  void AddLinks(const std::vector<GraphLink>& links) {
    for (const GraphLink& l : links) AddLink(l.Source, l.Target, l.Kind.c_str(), l.Weight);
  }

  // "usertag" and "cotag": each topic (in key order) chooses its partners
  // with the highest counts (then the smaller keys); the chosen pairs, in
  // the order of "smaller|larger", link where both are nodes.
  void AddChosenPairs(const std::map<std::string, std::map<std::string, int>>& counts, const char* kind) {
    std::map<std::string, std::pair<const std::string*, const std::string*>> chosen;
    for (const auto& [key, partners] : counts) {
      std::vector<std::pair<int, const std::string*>> list;
      for (const auto& [other, n] : partners) list.emplace_back(n, &other);
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < list.size() && i < kTagLinkPartners; ++i) {
        const std::string* a = &key;
        const std::string* b = list[i].second;
        if (*b < *a) std::swap(a, b);
        chosen.try_emplace(*a + "|" + *b, a, b);
      }
    }
    for (const auto& [text, pair] : chosen) {
      if (!IsNode(*pair.first) || !IsNode(*pair.second)) continue;
      AddLink("topic:" + *pair.first, "topic:" + *pair.second, kind, counts.at(*pair.first).at(*pair.second));
    }
  }

  void CountConversation(const Conversation& conv) {
    const std::vector<std::string> list = splitTags(conv.Topics);
    if (list.empty()) return;
    if (std::optional<TopicTokens> parsed = parseTopicTokens(conv.TopicTokens)) {
      for (auto& [topic, words] : *parsed) tokens.try_emplace(topic, std::move(words));
    }
    Result<std::vector<ChatMessage>> messages = GetMessages(*session.db, conv.ID);
    if (!messages.ok()) return;
    std::vector<std::string> read;  // the documents read or made, first-read order
    std::unordered_set<std::string> seen;
    for (const ChatMessage& m : *messages) {
      for (const ToolEvent& ev : m.ToolEvents) {
        if (ev.Kind != "doc_read" && ev.Kind != "doc_created") continue;
        std::string path = GraphDocPath(ev.Path);
        if (!seen.insert(path).second) continue;
        if (!docs.count(path)) {
          Result<Document> d = FindDocByPath(*session.db, path);
          if (!d.ok()) continue;
          Register(*d, path);
        }
        read.push_back(std::move(path));
      }
    }
    for (size_t m = 0; m < list.size(); ++m) {
      const std::string key = KeyOf(list[m]);
      TopicInfo& info = Topic(key, list[m]);
      ++info.convs;
      info.lastSeen = std::max(info.lastSeen, conv.UpdatedAt.instant);
      if (m < 2) CountReadDocs(info, list[m], read);
      for (size_t later = m + 1; later < list.size(); ++later) {
        std::string other = KeyOf(list[later]);
        if (other != key) ++info.co[other];
      }
    }
  }

  // A document of the conversation counts for a topic whose text, or one
  // of whose keywords, its title, tags or summary hold.
  void CountReadDocs(TopicInfo& info, const std::string& topic, const std::vector<std::string>& read) {
    const std::string text = utf8::ToLower(utf8::TrimSpace(topic));
    std::vector<std::string> words;
    if (auto it = tokens.find(topic); it != tokens.end()) {
      for (const std::string& w : it->second) {
        if (!w.empty()) words.push_back(utf8::ToLower(w));
      }
    }
    for (const std::string& path : read) {
      const std::string& search = docs[path].search;
      if (search.empty()) continue;
      bool match = !text.empty() && search.find(text) != std::string::npos;
      for (size_t i = 0; !match && i < words.size(); ++i) match = search.find(words[i]) != std::string::npos;
      if (match) ++info.readDocs[path];
    }
  }

  // The candidates by rank, at most `cap` of them, as nodes; fills `perDoc`.
  void MakeNodes(int cap, DocTopics& perDoc) {
    struct Ranked {
      const std::string* key;
      TopicInfo* info;
      int score;
    };
    std::vector<Ranked> ranked;
    for (auto& [key, info] : topics) {
      if (info.docs.empty() && info.readDocs.empty()) continue;
      ranked.push_back(Ranked{&key, &info, 2 * static_cast<int>(info.docs.size()) + info.convs});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.info->lastSeen != b.info->lastSeen) return a.info->lastSeen > b.info->lastSeen;
      return *a.key < *b.key;
    });
    if (ranked.size() > static_cast<size_t>(cap)) ranked.resize(static_cast<size_t>(cap));
    for (const Ranked& r : ranked) {
      std::vector<std::string> read;
      for (const auto& [path, n] : r.info->readDocs) read.push_back(path);
      std::vector<std::string> paths;
      std::set_union(r.info->docs.begin(), r.info->docs.end(), read.begin(), read.end(), std::back_inserter(paths));
      GraphNode node;
      node.ID = "topic:" + *r.key;
      node.Label = r.info->display;
      for (std::string& p : paths) {
        perDoc[p].push_back(*r.key);
        node.Docs.push_back(GraphDoc{p, docs[p].title});
      }
      node.Val = std::max<int>(1, static_cast<int>(node.Docs.size()));
      nodeAt[*r.key] = out.Nodes.size();
      out.Nodes.push_back(std::move(node));
    }
  }
};

void AppendGraphNumber(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  const bool fixed = v == 0 || (std::fabs(v) >= 1e-6 && std::fabs(v) < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, res.ptr);
}

// "name":"value" pairs, separated by commas.
void AppendGraphMembers(std::string& out, std::initializer_list<std::pair<const char*, std::string_view>> members) {
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    AppendJSONString(out, value);
  }
}

}  // namespace

bool keepGraphTerm(std::string_view term) {
  const std::string_view t = utf8::TrimSpace(term);
  if (utf8::RuneCount(t) < 2) return false;
  if (graphStopTerms.count(utf8::ToLower(t))) return false;
  for (size_t i = 0; i < t.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(t.substr(i), &len);
    if (utf8::IsLetter(r)) return true;
    i += len;
  }
  return false;
}

Result<GraphData> buildGraph(const VaultSession& session, int days, int maxNodes, double semMin, double mergeMin) {
  Database& db = *session.db;
  const TimeValue since = WindowStartFor(days);
  // A document without tags gives the graph nothing of its own: it is
  // looked up only when a conversation read it (CountConversation).
  Result<std::vector<Document>> window = ListTaggedDocsSince(db, since);
  if (!window.ok()) return window.error();

  GraphBuild b(session, buildTopicCanon(session, mergeMin));
  for (const Document& d : *window) {
    const std::string path = GraphDocPath(d.RelPath);
    b.Register(d, path);
    for (const std::string& tag : mergedTagList(d)) {
      if (!keepGraphTerm(tag)) continue;
      TopicInfo& info = b.Topic(b.KeyOf(tag), tag);
      info.docs.insert(path);
      info.lastSeen = std::max(info.lastSeen, d.UpdatedAt.instant);
    }
  }
  Result<std::vector<Conversation>> convs = ListConversationsSince(db, since);
  if (!convs.ok()) return convs.error();
  for (const Conversation& c : *convs) b.CountConversation(c);

  const int cap = maxNodes <= 0 ? kDefaultGraphNodes : std::min(maxNodes, kMostGraphNodes);
  DocTopics perDoc;
  b.MakeNodes(cap, perDoc);

  // "usertag": manual tags shared by a window document.
  std::map<std::string, std::map<std::string, int>> counts;
  for (const Document& d : *window) {
    std::set<std::string>& keys = b.manualKeys[GraphDocPath(d.RelPath)];
    keys.clear();
    for (const std::string& tag : splitTags(d.ManualTags)) {
      if (keepGraphTerm(tag)) keys.insert(b.KeyOf(tag));
    }
    for (const std::string& x : keys) {
      for (const std::string& y : keys) {
        if (x != y) ++counts[x][y];
      }
    }
  }
  b.AddChosenPairs(counts, "usertag");

  // "ref": links between documents, read only from the documents of the
  // nodes (a link bridges two of them or nothing).
  if (perDoc.size() >= 2) {
    std::vector<uint64_t> from;
    from.reserve(perDoc.size());
    for (const auto& [path, keys] : perDoc) {
      if (auto id = b.ids.find(path); id != b.ids.end()) from.push_back(id->second);
    }
    if (Result<std::vector<ResolvedLink>> links = ListResolvedLinks(db, from); links.ok()) {
      b.AddLinks(refTopicBridges(perDoc, *links));
    } else {
      QLOG("[graph] ref edges skipped: %v", links.error());
    }
  }

  // "cotag": topics of one document, but for two of its own manual tags.
  counts.clear();
  for (const auto& [path, keys] : perDoc) {
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    auto manual = b.manualKeys.find(path);
    for (size_t i = 0; i < sorted.size(); ++i) {
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        if (manual != b.manualKeys.end() && manual->second.count(sorted[i]) && manual->second.count(sorted[j])) {
          continue;
        }
        ++counts[sorted[i]][sorted[j]];
        ++counts[sorted[j]][sorted[i]];
      }
    }
  }
  b.AddChosenPairs(counts, "cotag");

  // "co": topics of one conversation.
  for (size_t n = 0; n < b.out.Nodes.size(); ++n) {
    const std::string key = b.out.Nodes[n].ID.substr(6);
    for (const auto& [other, count] : b.topics[key].co) {
      if (b.IsNode(other)) b.AddLink(b.out.Nodes[n].ID, "topic:" + other, "co", count);
    }
  }

  // "aspect": a term that is an aspect of another, by the synonym rows.
  if (Result<std::vector<SynonymMap>> rows = ListSynonymMap(db); rows.ok()) {
    std::sort(rows->begin(), rows->end(), [](const SynonymMap& x, const SynonymMap& y) { return x.TermKey < y.TermKey; });
    for (const SynonymMap& row : *rows) {
      if (row.AspectOf.empty()) continue;
      const std::string x = b.KeyOf(row.TermKey), w = b.KeyOf(row.AspectOf);
      if (x != w && b.IsNode(x) && b.IsNode(w)) b.AddLink("topic:" + x, "topic:" + w, "aspect", 1);
    }
  }

  // "semantic": similar documents, by their chunk vectors (loaded only
  // when two documents could be bridged).
  std::map<uint64_t, std::vector<float>> centroids;
  if (perDoc.size() >= 2) {
    if (Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session); set.ok()) centroids = docCentroids(**set);
  }
  const SemanticBridges semantic = semanticTopicBridges(perDoc, b.ids, centroids, semMin);
  b.AddLinks(semantic.links);

  // "concept": similar topics, by their own vectors.
  std::vector<std::string> nodeKeys;
  for (const GraphNode& n : b.out.Nodes) nodeKeys.push_back(n.ID.substr(6));
  b.AddLinks(conceptTopicEdges(session, nodeKeys));

  QLOG("[graph] built window=%dd nodes=%d links=%d semantic-min=%.3f (%s, bridge-docs=%d) merge-min=%.3f", days,
       b.out.Nodes.size(), b.out.Links.size(), semantic.threshold, semMin <= 0 ? "auto" : "manual",
       semantic.bridgeDocs, b.canon.gate);
  b.out.Days = days;
  b.out.SemanticMin = semantic.threshold;
  b.out.SemanticAuto = semMin <= 0;
  b.out.BridgeDocs = semantic.bridgeDocs;
  b.out.MergeMin = b.canon.gate;
  b.out.MergeAuto = mergeMin == 0;
  return std::move(b.out);
}

std::string GraphDataJSON(const GraphData& g) {
  std::string out;
  out.reserve(4096 + g.Nodes.size() * 256 + g.Links.size() * 96);
  out += "{\"days\":" + std::to_string(g.Days) + ",\"nodes\":[";
  const std::string zero_time = FormatJSONTime(TimeValue{});
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    const GraphNode& n = g.Nodes[i];
    out += i ? ",{" : "{";
    AppendGraphMembers(out, {{"id", n.ID}, {"type", n.Type}, {"label", n.Label}});
    if (!n.Docs.empty()) {
      out += ",\"docs\":[";
      for (size_t k = 0; k < n.Docs.size(); ++k) {
        out += k ? ",{" : "{";
        AppendGraphMembers(out, {{"path", n.Docs[k].Path}, {"title", n.Docs[k].Title}});
        out += '}';
      }
      out += ']';
    }
    out += ",\"val\":" + std::to_string(n.Val) + ',';
    AppendGraphMembers(out, {{"time", IsZeroTime(n.Time) ? zero_time : FormatJSONTime(n.Time)}});
    out += '}';
  }
  out += "],\"links\":[";
  for (size_t i = 0; i < g.Links.size(); ++i) {
    const GraphLink& l = g.Links[i];
    out += i ? ",{" : "{";
    AppendGraphMembers(out, {{"source", l.Source}, {"target", l.Target}, {"kind", l.Kind}});
    out += ",\"weight\":" + std::to_string(l.Weight) + '}';
  }
  out += "],\"semantic_min\":";
  AppendGraphNumber(out, g.SemanticMin);
  out += ",\"semantic_auto\":";
  out += g.SemanticAuto ? "true" : "false";
  out += ",\"bridge_docs\":" + std::to_string(g.BridgeDocs) + ",\"merge_min\":";
  AppendGraphNumber(out, g.MergeMin);
  out += ",\"merge_auto\":";
  out += g.MergeAuto ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace qel
