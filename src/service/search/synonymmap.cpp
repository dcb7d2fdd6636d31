/*
 * Folds the terms found in document tags and conversation topics into concepts by asking a chat
 * model which of them mean the same, and stores the outcome as one row per term. sweepSynonymMap
 * reads the vocabulary and the keys already processed, then either extends the stored map batch by
 * batch or replaces it in one transaction. Each answer passes through ParseSynonymAnswer and
 * assignSynonymGroups, which lets in only terms that were given. SynonymRun carries the context,
 * session and tag through these steps, and they check it around the slow calls because the vault
 * may close meanwhile.
 */
#include "service/search/synonymmap.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/logger.h"
#include "common/utf8.h"
#include "models/conversation.h"
#include "models/document.h"
#include "service/ai/aiclient.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/documents/document.h"
#include "service/search/graph.h"

namespace qel {

namespace {

// Terms per call in an incremental run, and in a full run above kSynonymFullMax.
constexpr size_t kSynonymBatch = 160;
// The largest vocabulary that still goes out in a single call; 1500 itself is included.
constexpr size_t kSynonymFullMax = 1500;
// Bounds how far clusterSynonymFull follows one merged concept to the next.
constexpr size_t kMergeFollowSteps = 8;
// Holds for one call, so a run of several batches can take several times as long.
constexpr auto kSynonymCallTimeout = std::chrono::seconds(90);
// Part of the tag stored with each row. existingGroupCanons takes only rows with the current tag,
// so after a change here the concepts stored before no longer count.
constexpr char kSynonymTagSuffix[] = "@v3";

// Asks for strict merging and for two lists, groups and aspects. The JSON names in it (groups,
// canonical, members, aspects, term, of) are the ones ParseSynonymAnswer reads, so both have to
// change together. The rule to copy terms unaltered matters because the answer is matched against
// the given keys.
constexpr char kClusterPrompt[] =
    "你是个人知识库的标签归一化助手。给你一批标签词，请只把「同一事物的不同叫法」归为一组，"
    "并为每组挑出最标准的代表词。标准要严：宁可漏合并，也不要错合并。\n"
    "\n"
    "【只在这几种情况合并】\n"
    "1. 缩写与全称：如 k8s 与 Kubernetes。\n"
    "2. 同一事物的中文名与英文名，或别名：如 智能客服 与 AI客服。\n"
    "3. 仅写法、空格、标点或后缀不同：如 问卷模版 与 问卷模板。\n"
    "4. 载体词：名称加上「系统」「平台」「软件」「框架」「服务」后仍指同一事物，如 飞书 与 飞书平台。\n"
    "\n"
    "【绝不合并——这是最容易犯的错，务必守住】\n"
    "A. 对某事物的动作或它的某个方面：名称加上 开发、部署、迁移、测试、优化、配置、设计、管理、更新、"
    "监控、调优、分析 等，就成了另一件事，如 数据库 与 数据库迁移 不能合并。\n"
    "B. 并列或相关但不同的技术：如 Redis 与 MySQL、加密 与 解密。\n"
    "C. 具体产品与它所属的类别：如 Kafka 与 消息队列，各自保留，但作为从属关系报告。\n"
    "D. 仅仅共享一段拉丁字母的词：如 vim 与 IM。\n"
    "\n"
    "检验方法：只有能说「A 就是 B」时才合并；「A 是对 B 做的事」时不合并。\n"
    "\n"
    "【第二项输出：从属关系 aspects】\n"
    "属于 A、C 两类、没有合并但明显从属于某个主体的词，请报告为「词—主体」一对。"
    "主体是概念本身，而不是动作；两者都必须从给定的词里原样照抄。"
    "主体不在给定的词里，或你没有把握时，就不要给出这一对。\n"
    "\n"
    "代表词取组内最标准、最常用的成员，优先选完整的中文名称。\n"
    "\n"
    "只输出 JSON，格式如下：\n"
    "{\"groups\":[{\"canonical\":\"代表词\",\"members\":[\"成员1\",\"成员2\"]}],"
    "\"aspects\":[{\"term\":\"方面词\",\"of\":\"主体词\"}]}\n"
    "每组至少 2 个成员才给出；canonical 必须是该组 members 之一；"
    "成员只能来自给定的词，并且原样照抄，不得改写；不要输出任何其他文字。";

// Appended for a batch in English, where the preference for Chinese names in the prompt above
// would pick the wrong kind of representative.
constexpr char kEnglishRule[] =
    "\nLanguage rule for this English term batch: choose the most standard canonical term from the supplied "
    "members without preferring Chinese. Preserve every member and spelling exactly. The identity, aspect and "
    "JSON rules above remain unchanged.";

// What every step of one run shares.
struct SynonymRun {
  // The first three members are references, so a run must not outlive the sweep that made it.
  const Context& ctx;
  const VaultSession& session;
  const GraphVocab& vocab;
  // The tag is the call model plus the suffix, such as "deepseek-v4-pro@v3".
  std::string tag, call_model;

  // The vault closed (its context ended) or another one became current.
  bool Stopped() const { return ctx.Done() || !session.Current(); }
  // Gives the spelling to show the model. A stored concept may have left the vocabulary, and then
  // its key is shown. The result may refer to the argument itself, so the argument has to live as
  // long as the result is used.
  const std::string& Display(const std::string& key) const {
    auto it = vocab.find(key);
    return it == vocab.end() ? key : it->second;
  }
};

// Brings a term from the model's answer back to the form of the keys: " K8s " becomes "k8s".
std::string SynonymKey(std::string_view term) { return utf8::ToLower(utf8::TrimSpace(term)); }

// Counts the terms that were put under another one; a term that is its own concept does not count.
size_t FoldedCount(const std::vector<SynonymMap>& rows) {
  return std::count_if(rows.begin(), rows.end(), [](const SynonymMap& r) { return r.CanonicalKey != r.TermKey; });
}

// Lists the existing concepts first, so that new terms can join them, then the new terms one per
// line. Both go out in their display spelling, and SynonymKey undoes this on the way back.
std::string SynonymUserMessage(const SynonymRun& run, const std::vector<std::string>& existing,
                               const std::vector<std::string>& batch) {
  std::string msg;
  if (!existing.empty()) {
    msg += "已有概念代表词（新词若与其中某个指向同一概念，就把该代表词作为 canonical）：\n";
    for (const std::string& k : existing) msg += run.Display(k) + "、";
    msg += "\n\n";
  }
  msg += "待归类的词：\n";
  for (const std::string& k : batch) msg += run.Display(k) + "\n";
  return msg;
}

// A missing field or one of another type gives an empty string instead of an exception;
// assignSynonymGroups treats that as not given.
std::string SynonymTextField(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The answer object; an error when the reply is no JSON object.
Error ParseSynonymAnswer(const std::string& text, std::vector<SynGroup>& groups, std::vector<SynAspect>& aspects) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value. Wrongly
  // shaped entries further down are skipped one by one, and an object without either list is still
  // a valid answer: each term then stays its own concept.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Errorf("not a JSON object");
  if (auto g = doc.find("groups"); g != doc.end() && g->is_array()) {
    for (const auto& item : *g) {
      if (!item.is_object()) continue;
      SynGroup group{SynonymTextField(item, "canonical"), {}};
      if (auto m = item.find("members"); m != item.end() && m->is_array()) {
        for (const auto& member : *m) {
          if (member.is_string()) group.members.push_back(member.get<std::string>());
        }
      }
      groups.push_back(std::move(group));
    }
  }
  if (auto a = doc.find("aspects"); a != doc.end() && a->is_array()) {
    for (const auto& item : *a) {
      if (item.is_object()) aspects.push_back(SynAspect{SynonymTextField(item, "term"), SynonymTextField(item, "of")});
    }
  }
  return Error();
}

// One call over a batch; no rows when it is empty, the run stopped, or the
// call or its answer failed (logged).
std::vector<SynonymMap> clusterSynonymCall(const SynonymRun& run, const std::vector<std::string>& existing,
                                           const std::vector<std::string>& batch) {
  if (batch.empty() || run.Stopped()) return {};
  std::string joined;
  // The joined keys serve only to detect the language of the batch.
  for (const std::string& k : batch) joined += (joined.empty() ? "" : " ") + k;
  std::string system = kClusterPrompt;
  if (contentLanguage(joined) == "en-US") system += kEnglishRule;
  // Derived from the run's context, so the call ends with the vault as well as after its own
  // timeout.
  auto [call, cancel] = Context::WithTimeout(run.ctx, kSynonymCallTimeout);
  Result<std::string> reply =
      ChatModel(call, "synonym-cluster", run.call_model, system, SynonymUserMessage(run, existing, batch));
  cancel();
  if (!reply.ok()) {
    QLOG("[synonym] cluster call failed (batch=%d terms): %v", batch.size(), reply.error());
    return {};
  }
  std::vector<SynGroup> groups;
  std::vector<SynAspect> aspects;
  if (Error err = ParseSynonymAnswer(extractJSON(*reply), groups, aspects)) {
    const std::string& raw = *reply;
    const size_t runes = utf8::RuneCount(raw);
    // Logs the last 120 characters, cut at a character boundary so that no UTF-8 sequence is
    // split: from 500 it starts at 380, and a shorter reply is logged whole.
    const std::string tail = raw.substr(utf8::RuneOffset(raw, runes > 120 ? runes - 120 : 0));
    QLOG("[synonym] parse failed (batch=%d, raw_len=%d): %v; head=%.200q tail=%q", batch.size(), raw.size(), err, raw,
         tail);
    return {};
  }
  SynonymKeySets keys;
  keys.existing = std::set<std::string>(existing.begin(), existing.end());
  keys.batch = std::set<std::string>(batch.begin(), batch.end());
  // The subject of an aspect may be a term outside this batch, so the whole vocabulary counts as
  // known, not just what was sent.
  keys.known = keys.existing;
  for (const auto& entry : run.vocab) keys.known.insert(entry.first);
  // Gives one row per batch key, so a successful call is never empty and callers can read an empty
  // result as a failure.
  std::vector<SynonymMap> rows = assignSynonymGroups(groups, aspects, keys, batch, run.tag, NowLocal());
  const size_t with_aspect =
      std::count_if(rows.begin(), rows.end(), [](const SynonymMap& r) { return !r.AspectOf.empty(); });
  QLOG("[synonym] batch=%d terms → %d group(s), %d folded, %d aspect(s)", batch.size(), groups.size(),
       FoldedCount(rows), with_aspect);
  return rows;
}

// The last slice may be short: from 320 in 400 keys gives 80. The start must not lie beyond the
// end of the list.
std::vector<std::string> SynonymSlice(const std::vector<std::string>& keys, size_t from) {
  return std::vector<std::string>(keys.begin() + from, keys.begin() + std::min(keys.size(), from + kSynonymBatch));
}

// The rows of a full run; none when the run stopped or its single call
// failed. Above 1500 keys the keys go in batches and a last call merges the
// concepts found; the keys of a failed batch get no row, so that the next
// vault open clusters them.
std::vector<SynonymMap> clusterSynonymFull(const SynonymRun& run, const std::vector<std::string>& keys) {
  if (keys.size() <= kSynonymFullMax) return clusterSynonymCall(run, {}, keys);
  QLOG("[synonym] vocabulary %d > %d: batching the full re-cluster (may miss a few cross-batch synonyms)", keys.size(),
       kSynonymFullMax);
  std::map<std::string, std::string> canonOf, aspectOf;
  std::set<std::string> failed;
  std::vector<std::string> canons;
  for (size_t from = 0; from < keys.size(); from += kSynonymBatch) {
    if (run.Stopped()) return {};
    const std::vector<std::string> batch = SynonymSlice(keys, from);
    // The concepts of the earlier batches go along, so that a later batch can join them instead of
    // naming its own.
    const std::vector<SynonymMap> rows = clusterSynonymCall(run, canons, batch);
    for (const std::string& k : batch) canonOf.try_emplace(k, k);
    if (rows.empty()) failed.insert(batch.begin(), batch.end());
    for (const SynonymMap& r : rows) {
      canonOf[r.TermKey] = r.CanonicalKey;
      if (!r.AspectOf.empty()) aspectOf[r.TermKey] = r.AspectOf;
      // Only a concept that took in another term is passed on, so synonyms that each stood alone
      // in different batches are not brought together.
      if (r.CanonicalKey != r.TermKey) canons = appendUniqueSorted(std::move(canons), r.CanonicalKey);
    }
  }
  if (canons.size() >= 2) {
    std::map<std::string, std::string> merge;
    // If this call fails it gives no rows, nothing is merged, and the results of the batches
    // stand.
    for (const SynonymMap& r : clusterSynonymCall(run, {}, canons)) {
      if (r.CanonicalKey != r.TermKey) merge[r.TermKey] = r.CanonicalKey;
    }
    for (auto& [key, canon] : canonOf) {
      // Overlapping groups in the answer can form a chain: with a to b and b to c, a term under a
      // moves to b and then to c.
      for (size_t step = 0; step < kMergeFollowSteps; ++step) {
        auto it = merge.find(canon);
        if (it == merge.end() || it->second == canon) break;
        canon = it->second;
      }
    }
  }
  // A stop during the last call looks like an answer without merges, so it is checked before rows
  // are made.
  if (run.Stopped()) return {};
  const TimeValue at = NowLocal();
  std::vector<SynonymMap> out;
  for (const std::string& k : keys) {
    if (failed.count(k)) continue;
    auto a = aspectOf.find(k);
    out.push_back(SynonymMap{k, canonOf[k], a == aspectOf.end() ? "" : a->second, run.tag, at});
  }
  return out;
}

void IncrementalRun(const SynonymRun& run, const std::vector<std::string>& fresh) {
  Database& db = *run.session.db;
  // Without the concepts already made each new term would become one of its
  // own.
  Result<std::vector<std::string>> existing_or = existingGroupCanons(db, run.tag);
  if (!existing_or.ok()) {
    QLOG("[synonym] read existing concepts failed: %v", existing_or.error());
    return;
  }
  std::vector<std::string> existing = std::move(*existing_or);
  QLOG("[synonym] incremental: %d new term(s), %d existing concept(s), call=%s tag=%s", fresh.size(), existing.size(),
       run.call_model, run.tag);
  for (size_t from = 0; from < fresh.size(); from += kSynonymBatch) {
    if (run.Stopped()) return;
    const std::vector<SynonymMap> rows = clusterSynonymCall(run, existing, SynonymSlice(fresh, from));
    // The vault may have closed during the call, and its rows must then not be written.
    if (run.Stopped()) return;
    if (rows.empty()) continue;  // its keys stay new for the next open
    // Each batch is stored as it comes, so a later stop or error keeps what is done.
    if (Error err = UpsertSynonymMap(db, rows)) {
      QLOG("[synonym] store failed: %v", err);
      return;
    }
    for (const SynonymMap& r : rows) {
      if (r.CanonicalKey != r.TermKey) existing = appendUniqueSorted(std::move(existing), r.CanonicalKey);
    }
  }
  QLOG("[synonym] incremental done");
}

// Takes the vocabulary and builds all rows before the database is touched, so a failed call leaves
// the old map in place.
void FullRun(const SynonymRun& run, const std::vector<std::string>& keys) {
  QLOG("[synonym] full clustering %d term(s) with %s (tag %s)", keys.size(), run.call_model, run.tag);
  const std::vector<SynonymMap> rows = clusterSynonymFull(run, keys);
  if (run.Stopped()) return;
  if (rows.empty()) {
    QLOG("[synonym] full clustering produced no rows (call/parse failed); map unchanged");
    return;
  }
  // The new map replaces the old one whole, or not at all.
  bool cleared = false;
  // The flag tells which step failed, since both errors leave through the same return value.
  Error err = run.session.db->WithTransaction([&] {
    if (Error e = ClearSynonymMap(*run.session.db)) return e;
    cleared = true;
    return UpsertSynonymMap(*run.session.db, rows);
  });
  if (err) {
    QLOG(cleared ? "[synonym] store failed: %v" : "[synonym] clear failed: %v", err);
    return;
  }
  QLOG("[synonym] full clustering done: %d row(s), %d term(s) folded", rows.size(), FoldedCount(rows));
}

}  // namespace

void addGraphTerms(GraphVocab& vocab, std::string_view tags) {
  for (std::string& t : splitTags(tags)) {
    // The key is made before the assignment moves the string out of t. Terms that differ only in
    // case share a key and the last spelling wins: "Redis" then "redis" is shown as "redis".
    if (keepGraphTerm(t)) vocab[utf8::ToLower(t)] = std::move(t);
  }
}

// Fails as a whole if either source cannot be read, so a caller never takes half a vocabulary for
// all of it. Topics are added after tags, so their spelling wins.
Result<GraphVocab> graphVocab(Database& db) {
  GraphVocab vocab;
  Result<std::vector<std::string>> tags = ListDocAITags(db);
  if (!tags.ok()) return tags.error();
  for (const std::string& t : *tags) addGraphTerms(vocab, t);
  Result<std::vector<Conversation>> convs = ListConversations(db);
  if (!convs.ok()) return convs.error();
  for (const Conversation& c : *convs) addGraphTerms(vocab, c.Topics);
  return vocab;
}

// A configured model whose name starts with "deepseek", in any case, is replaced by one fixed
// model; others are used as they are. The tag follows the result, so changing between two such
// models keeps the stored rows in use.
std::string synonymCallModel(const AIConfig& cfg) {
  if (utf8::ToLower(cfg.Model).starts_with("deepseek")) return "deepseek-v4-pro";
  return cfg.Model;
}

// Turns an answer into rows and drops what does not fit the given keys. With the batch k8s,
// kubernetes, redis and one group of the first two under "Kubernetes", k8s gets kubernetes, while
// kubernetes and redis get themselves.
std::vector<SynonymMap> assignSynonymGroups(const std::vector<SynGroup>& groups, const std::vector<SynAspect>& aspects,
                                            const SynonymKeySets& keys, const std::vector<std::string>& batch,
                                            const std::string& tag, const TimeValue& at) {
  std::map<std::string, std::string> canonOf, aspectOf;
  for (const SynGroup& g : groups) {
    std::string c = SynonymKey(g.canonical);
    // A representative that was neither an existing concept nor in the batch was made up by the
    // model, so it is dropped and another is chosen below.
    if (!c.empty() && !keys.existing.count(c) && !keys.batch.count(c)) c.clear();
    std::vector<std::string> listed;
    for (const std::string& member : g.members) {
      std::string m = SynonymKey(member);
      if (m.empty()) continue;
      if (keys.batch.count(m)) listed.push_back(m);
      // An existing concept among the members comes before a new choice, so that the group joins
      // it.
      if (c.empty() && keys.existing.count(m)) c = m;
    }
    if (listed.empty()) continue;
    if (c.empty()) {
      // The shortest member wins, and the smaller key on a tie: of "kubernetes" and "k8s" it takes
      // "k8s", 3 characters against 10.
      c = *std::min_element(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
        const size_t na = utf8::RuneCount(a), nb = utf8::RuneCount(b);
        return na != nb ? na < nb : a < b;
      });
    }
    // If a term appears in several groups, the last one decides.
    for (const std::string& m : listed) canonOf[m] = c;
    // The representative may be missing from its own members; it still has to point to itself.
    if (keys.batch.count(c)) canonOf[c] = c;
  }
  for (const SynAspect& a : aspects) {
    const std::string t = SynonymKey(a.term), o = SynonymKey(a.of);
    if (t.empty() || o.empty() || t == o || !keys.batch.count(t) || !keys.known.count(o)) continue;
    // A folded term gets no aspect, because its concept stands for it.
    if (auto it = canonOf.find(t); it != canonOf.end() && it->second != t) continue;
    aspectOf[t] = o;
  }
  std::vector<SynonymMap> rows;
  rows.reserve(batch.size());
  for (const std::string& k : batch) {
    auto c = canonOf.find(k);
    auto a = aspectOf.find(k);
    rows.push_back(SynonymMap{k, c == canonOf.end() ? k : c->second, a == aspectOf.end() ? "" : a->second, tag, at});
  }
  return rows;
}

// Returns the concepts that hold at least one other term, in ascending order, as
// appendUniqueSorted needs them.
Result<std::vector<std::string>> existingGroupCanons(Database& db, const std::string& tag) {
  Result<std::vector<SynonymMap>> rows = ListSynonymMap(db);
  if (!rows.ok()) return rows.error();
  std::set<std::string> canons;
  for (const SynonymMap& r : *rows) {
    if (r.Model == tag && !r.CanonicalKey.empty() && r.CanonicalKey != r.TermKey) canons.insert(r.CanonicalKey);
  }
  return std::vector<std::string>(canons.begin(), canons.end());
}

// The list must be ascending, since the place is found by binary search. A key already there
// changes nothing.
std::vector<std::string> appendUniqueSorted(std::vector<std::string> sorted, const std::string& key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
  if (it == sorted.end() || *it != key) sorted.insert(it, key);
  return sorted;
}

void sweepSynonymMap(const Context& ctx, const VaultSession& session, bool full) {
  if (!session.db) return;
  // Without a model there is no one to ask: the terms are not even read.
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok() || utf8::TrimSpace(cfg->Model).empty()) return;
  Result<GraphVocab> vocab_or = graphVocab(*session.db);
  if (!vocab_or.ok()) {
    QLOG("[synonym] read terms failed: %v", vocab_or.error());
    return;
  }
  const GraphVocab& vocab = *vocab_or;
  // A single term has nothing to be folded with.
  if (vocab.size() < 2) return;
  const std::string call_model = synonymCallModel(*cfg);
  const SynonymRun run{ctx, session, vocab, call_model + kSynonymTagSuffix, call_model};
  // Unread, the processed keys would look like a first run, which replaces
  // the whole map.
  Result<std::set<std::string>> processed_or = SynonymProcessedKeys(*session.db, run.tag);
  if (!processed_or.ok()) {
    QLOG("[synonym] read processed terms failed: %v", processed_or.error());
    return;
  }
  const std::set<std::string>& processed = *processed_or;
  std::vector<std::string> keys;  // ascending, as the vocabulary is
  for (const auto& entry : vocab) {
    // With 300 terms of which 290 are processed, 10 go on to an incremental run. If none is new,
    // the sweep ends without a model call.
    if (full || processed.empty() || !processed.count(entry.first)) keys.push_back(entry.first);
  }
  if (!full && !processed.empty()) {
    if (!keys.empty()) IncrementalRun(run, keys);
    return;
  }
  FullRun(run, keys);
}

void SweepSynonymMap(const BootJob& job, bool force_full) { sweepSynonymMap(job.ctx, job.session, force_full); }

}  // namespace qel
