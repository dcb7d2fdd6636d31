/*
 * Turns the query of a graph request into four settings, where 0 stands for the default, and sends
 * back the JSON text the built graph carries. A value out of range falls back to 0 and is not
 * refused.
 */
#include "controller/graph.h"

#include <charconv>
#include <string>

#include "controller/reply.h"
#include "service/search/graphcache.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// A number in [lo, hi] (a leading "+" allowed), else 0; "auto" is 0 too.
double GraphQueryNumber(const Request& req, std::string_view name, double lo, double hi) {
  const std::string text = req.Query(name);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no leading plus, so it is stepped over: "+0.5" reads as 0.5.
  if (begin != end && *begin == '+') ++begin;
  double v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // Negating the whole range test makes "nan", which from_chars can parse, fail it; "0.5x" fails
  // because ptr stops short of end.
  if (begin == end || ec != std::errc() || ptr != end || !(v >= lo && v <= hi)) return 0;
  return v;
}

}  // namespace

Response HandleKnowledgeGraph(const Request& req) {
  int days = QueryLimit(req, "days", 0, 0, 365);
  // The range check lets 1 to 6 through, so they are folded here: days=3 becomes 0, days=7 stays.
  if (days > 0 && days < 7) days = 0;
  const double semMin = GraphQueryNumber(req, "min", 0.3, 0.9);
  const int maxNodes = QueryLimit(req, "max", 0, 10, 2000);
  // -1 keeps "off" distinct from 0, the automatic value.
  const double mergeMin = req.Query("merge") == "off" ? -1 : GraphQueryNumber(req, "merge", 0.8, 0.98);
  Result<std::shared_ptr<const BuiltGraph>> graph = BuildGraph(CurrentSession(), days, maxNodes, semMin, mergeMin);
  if (!graph.ok()) return DetailReply(req, 500, "api.error.failed_to_build_knowledge_map_2a9596", graph.error());
  return Text(200, (*graph)->json, kJSONContentType);
}

}  // namespace qel
