/*
 * Keeps each conversation's topics and rolling summary up to date in the background. Scheduling
 * arms a timer in the vault's ConvMetaTable; when it fires, runConvMeta claims the conversation in
 * `running`, refreshes the topics, compacts the history, and goes round again if another timer
 * fired meanwhile. Both steps read from the session's database, call the model through a copied
 * ConvMetaDeps and check the session again before writing. Each result is stored with what it
 * covers, a time for topics and a message ID for summaries, so a later run can take up failed
 * work. One boot sweep feeds stale conversations into the timers; the other computes missing
 * tokens directly.
 */
#include "service/assistant/conv_meta.h"

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/conversation.h"
#include "models/db.h"
#include "service/ai/aiclient.h"
#include "service/ai/aitext.h"
#include "service/ai/llm.h"
#include "service/assistant/chat_history.h"
#include "service/assistant/conv_meta_test_util.h"
#include "service/documents/document.h"
#include "service/search/graph.h"
#include "service/search/topic_tokens.h"
#include "service/vault/vault_state.h"

namespace qel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ConvSteadyTime = std::chrono::steady_clock::time_point;

constexpr milliseconds kQuietPeriod = seconds(180);
constexpr milliseconds kLongestWait = seconds(900);
constexpr milliseconds kShortestDelay = seconds(1);
// A soft limit, tested after a whole message is added. Answers of 30000 and 20000 bytes give 50002
// with their line breaks, and a third is left out.
constexpr size_t kTopicTextBytes = 40000;
constexpr size_t kDialogueBytes = 40000;
// Counted in characters, not bytes: a Chinese summary of this length takes about 4500 bytes in
// UTF-8.
constexpr size_t kSummaryChars = 1500;
constexpr size_t kTopicsKept = 5;
constexpr milliseconds kSweepFirst = seconds(30);
constexpr milliseconds kSweepGap = seconds(20);

constexpr char kSummarySystemZh[] =
    "你在为一段较长的对话生成「前情摘要」，供 AI 助手在后续回答时保持上下文连贯。\n"
    "请把提供的对话内容压缩成简洁的中文要点，覆盖：用户的目标与核心诉求、已经达成的结论或决定、"
    "对话中确立的关键事实与用户偏好、尚未解决或待办的事项。\n"
    "硬性要求：\n"
    "- 用简体中文，以简短的分条列出，总长控制在 400 字以内；\n"
    "- 只保留对后续对话有用的信息，省略寒暄与过程性细节；\n"
    "- 不要复述知识库文档里的具体内容——这些在后续会由助手重新检索，摘要中的旧内容可能已过期；\n"
    "- 若提供了已有摘要，则在其基础上合并更新，保留仍然有效的旧要点，不要丢弃；\n"
    "- 不添加对话中不存在的信息，不做评价或建议。\n"
    "只输出摘要正文本身，不要任何前言、标题或解释。";

constexpr char kSummarySystemEn[] =
    "Summarize this conversation for continuity in concise English bullet points (at most 400 words). "
    "Preserve the user's goals, decisions, preferences, key facts and unresolved tasks. Merge any prior summary "
    "without dropping still-relevant details. Do not repeat knowledge-base content, invent facts, or add "
    "commentary. Output only the summary.";

// One armed timer. A firing timer removes the table entry only when the
// entry is still its own record (a newer schedule may have replaced it).
struct ConvPending {
  std::function<void()> stop;
  // The earliest change this timer covers. ScheduleConvMeta carries it from record to record, so
  // the longest wait counts from here however often the timer is re-armed.
  ConvSteadyTime first_dirty;
};

// A conversation whose run is working: `again` when a timer fired
// meanwhile, with the session that timer was armed in.
struct ConvRunning {
  bool again = false;
  VaultSession session;
};

// The table of one vault, kept by the vault's owner (service/vault/
// vault_state.h); a session without an owner (no vault open) has none, and
// nothing is armed for it. `mu` guards pending, running and closed and every
// arming and stopping of the timers.
struct ConvMetaTable {
  // The vault closed: its timers stop and nothing is armed for it after.
  void OnVaultClose();

  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<ConvPending>> pending;
  std::unordered_map<uint64_t, ConvRunning> running;
  bool closed = false;
};

// The calls, guarded by g_conv_deps_mu, which is held only to copy them
// (before any table's lock is taken).
std::mutex g_conv_deps_mu;
ConvMetaDeps& ConvDepsLocked() {
  // Allocated and never freed, so a background task still running at process exit does not find it
  // destroyed.
  static ConvMetaDeps* deps = new ConvMetaDeps(DefaultConvMetaDeps());
  return *deps;
}

// Returns a copy, so a caller can make a long model call without the lock and keeps the same
// functions if a test swaps them meanwhile.
ConvMetaDeps ConvDeps() {
  std::lock_guard<std::mutex> lock(g_conv_deps_mu);
  return ConvDepsLocked();
}

ConvMetaTable* ConvTableOf(const VaultSession& session) { return StateOf<ConvMetaTable>(session); }

// Stops every armed timer of the table; a run in progress is left to end
// without going again.
void StopConvTable(ConvMetaTable& t) {
  std::lock_guard<std::mutex> lock(t.mu);
  // `stop` runs under `mu`, which a firing callback also takes, so a `stop` that waited for its
  // callback to finish would deadlock.
  for (auto& [id, pending] : t.pending) pending->stop();
  t.pending.clear();
  for (auto& [id, running] : t.running) running.again = false;
}

void ConvMetaTable::OnVaultClose() {
  {
    // Released before StopConvTable, which takes the same non-recursive mutex. With `closed` set
    // first, a timer is either armed before this and stopped below, or refused by
    // armConvMetaLocked; none slips in between.
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  StopConvTable(*this);
}

// Stops and removes the conversation's timer, if any (lock held).
void stopConvPendingLocked(ConvMetaTable& t, uint64_t id) {
  if (auto it = t.pending.find(id); it != t.pending.end()) {
    it->second->stop();
    t.pending.erase(it);
  }
}

// The run a timer fired for, and the runs of the same conversation that
// fire while it works, one after another on this task.
void runConvMeta(VaultSession session, uint64_t id, const std::weak_ptr<ConvPending>& self) {
  ConvMetaTable* table = ConvTableOf(session);  // the table that armed the timer
  if (table == nullptr) return;
  ConvMetaTable& t = *table;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.pending.find(id);
    std::shared_ptr<ConvPending> mine = self.lock();
    // If a newer schedule replaced the record, `self` has expired and the entry found belongs to
    // the newer timer. It must stay, or that timer could no longer be stopped.
    if (it != t.pending.end() && mine && it->second == mine) t.pending.erase(it);
    if (!session.Current()) return;
    // The insertion is the claim on the conversation: the task that adds the entry does the work,
    // and later ones only leave `again` and their session in it.
    auto [running, fresh] = t.running.try_emplace(id);
    if (!fresh) {
      running->second.again = true;
      running->second.session = session;
      return;
    }
  }
  for (;;) {
    // A session that is no longer current skips the work but still reaches the bookkeeping below.
    // Returning here would leave the `running` entry behind, and later timers of this conversation
    // would only set `again` on it.
    if (session.Current()) generateConvMeta(session, id);
    if (session.Current()) compactConvHistory(session, id);
    // Held just to the end of this pass, so model calls run unlocked. Testing `again` and erasing
    // the entry under one lock leaves no gap in which a firing timer's request could be lost.
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.running.find(id);
    if (it == t.running.end()) return;
    if (!it->second.again) {
      t.running.erase(it);
      return;
    }
    it->second.again = false;
    session = std::exchange(it->second.session, VaultSession{});
  }
}

// armConvMetaLocked: arms the conversation's timer (lock held), replacing
// any older record.
void armConvMetaLocked(ConvMetaTable& t, const ConvMetaDeps& deps, const VaultSession& session, uint64_t id,
                       ConvSteadyTime first_dirty, milliseconds delay) {
  if (t.closed) return;
  auto record = std::make_shared<ConvPending>();
  record->first_dirty = first_dirty;
  std::weak_ptr<ConvPending> self = record;
  // The timer facility may run the callback at once on another thread; it
  // then waits for this lock, under which the record is complete.
  record->stop = deps.start_timer(delay, [session, id, self] { runConvMeta(session, id, self); });
  // Overwriting an entry would drop its record without calling `stop`, so callers run
  // stopConvPendingLocked first.
  t.pending[id] = std::move(record);
}

bool convWriteCurrent(const VaultSession& session) { return session.db && session.Current(); }

}  // namespace

ConvMetaDeps DefaultConvMetaDeps() {
  ConvMetaDeps d;
  d.start_timer = [](milliseconds delay, std::function<void()> fn) -> std::function<void()> {
    TaskHandle handle = BackgroundExecutor().PostDelayed(delay, std::move(fn));
    return [handle] { handle.Cancel(); };
  };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.topics = GenerateConvTopics;
  d.summary = GenerateHistorySummary;
  d.model_enabled = ChatModelConfigured;
  return d;
}

void SetConvMetaDepsForTest(ConvMetaDeps deps) {
  std::lock_guard<std::mutex> lock(g_conv_deps_mu);
  ConvDepsLocked() = std::move(deps);
}

size_t ConvMetaPendingForTest(const VaultSession& session) {
  ConvMetaTable* t = ConvTableOf(session);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(t->mu);
  return t->pending.size();
}

void ScheduleConvMeta(const VaultSession& session, uint64_t conversation_id) {
  ConvMetaTable* table = ConvTableOf(session);
  if (table == nullptr) return;
  ConvMetaTable& t = *table;
  const ConvMetaDeps deps = ConvDeps();
  std::lock_guard<std::mutex> lock(t.mu);
  const ConvSteadyTime now = deps.now();
  ConvSteadyTime first_dirty = now;
  if (auto it = t.pending.find(conversation_id); it != t.pending.end()) {
    // Read before the old record is removed, since the start of the wait is kept nowhere else.
    first_dirty = it->second->first_dirty;
    stopConvPendingLocked(t, conversation_id);
  }
  // What is left of the longest wait, held between the shortest delay and the quiet period. With
  // the first answer at 0, one at 300 s leaves 600 s, cut to 180 s (run at 480 s); one at 800 s
  // leaves 100 s (run at 900 s).
  milliseconds delay = kLongestWait - std::chrono::duration_cast<milliseconds>(now - first_dirty);
  delay = std::min(std::max(delay, kShortestDelay), kQuietPeriod);
  armConvMetaLocked(t, deps, session, conversation_id, first_dirty, delay);
}

// The delay is used unclamped, which the boot sweep needs for its later entries. As the wait
// starts afresh, an answer 100 s after this call finds 800 s left and re-arms for 180 s.
void scheduleConvMetaAfter(const VaultSession& session, uint64_t conversation_id, milliseconds delay) {
  ConvMetaTable* table = ConvTableOf(session);
  if (table == nullptr) return;
  ConvMetaTable& t = *table;
  const ConvMetaDeps deps = ConvDeps();
  std::lock_guard<std::mutex> lock(t.mu);
  stopConvPendingLocked(t, conversation_id);
  armConvMetaLocked(t, deps, session, conversation_id, deps.now(), delay);
}

void CancelConvMeta(const VaultSession& session, uint64_t conversation_id) {
  ConvMetaTable* table = ConvTableOf(session);
  if (table == nullptr) return;
  ConvMetaTable& t = *table;
  std::lock_guard<std::mutex> lock(t.mu);
  stopConvPendingLocked(t, conversation_id);
  // A run already working is not interrupted; it finishes its current pass and does not start
  // another.
  if (auto it = t.running.find(conversation_id); it != t.running.end()) it->second.again = false;
}

void stopConvMetaWork(const VaultSession& session) {
  if (ConvMetaTable* t = ConvTableOf(session)) StopConvTable(*t);
}

// --- Topics ------------------------------------------------------------------------

std::string sanitizeConvTopics(std::string_view answer) {
  std::vector<std::string> taken;
  std::set<std::string> seen;
  for (std::string& part : splitTags(answer)) {
    if (taken.size() >= kTopicsKept) break;
    std::string lower = utf8::ToLower(part);
    if (seen.contains(lower) || !keepGraphTerm(part)) continue;
    seen.insert(std::move(lower));
    taken.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& t : taken) out += (out.empty() ? "" : ",") + t;
  return out;
}

void generateConvMeta(const VaultSession& session, uint64_t conversation_id) {
  if (!session.db) return;
  Database& db = *session.db;
  Result<Conversation> conv = FindConvByID(db, conversation_id);
  // Equal times mean the topics describe this very state, because a run stamps them with the
  // UpdatedAt it read.
  if (!conv.ok() || conv->UpdatedAt.instant <= conv->TopicsAt.instant) return;
  // The time of the change the topics describe, read before the call: an
  // answer saved during it leaves the conversation stale.
  const TimeValue stamp = conv->UpdatedAt;
  Result<std::vector<ChatMessage>> msgs = GetMessages(db, conversation_id);
  if (!msgs.ok()) return;
  std::string text;
  for (const ChatMessage& m : *msgs) {
    if (m.Role != "assistant" || m.Content.empty()) continue;
    text += m.Content + "\n";
    if (text.size() > kTopicTextBytes) break;
  }
  // With no assistant text to tag, empty topics are stored with the stamp, so the conversation
  // stops counting as stale without a model call.
  if (utf8::TrimSpace(text).empty()) {
    if (!convWriteCurrent(session)) return;
    if (Error err = UpdateConvTopics(db, conversation_id, "", "", stamp)) {
      QLOG("failed to mark empty conv topics (conv %d): %v", conversation_id, err);
    }
    return;
  }
  const ConvMetaDeps deps = ConvDeps();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deps.call_limit);
  Result<std::string> answer = deps.topics(ctx, conv->Title, text);
  cancel();
  // Nothing is written on failure: TopicsAt stays behind UpdatedAt, so a later run tries again.
  if (!answer.ok()) {
    QLOG("conv topic tagging failed (conv %d): %v", conversation_id, answer.error());
    return;
  }
  const std::string topics = sanitizeConvTopics(*answer);
  const std::string tokens = buildTopicTokens(topics);
  if (!convWriteCurrent(session)) return;
  if (Error err = UpdateConvTopics(db, conversation_id, topics, tokens, stamp)) {
    QLOG("failed to save conv topics (conv %d): %v", conversation_id, err);
    return;
  }
  QLOG("conv topics updated (conv %d) after debounce: %q", conversation_id, topics);
}

// --- History compaction ------------------------------------------------------------

void compactConvHistory(const VaultSession& session, uint64_t conversation_id) {
  if (!session.db) return;
  Database& db = *session.db;
  Result<Conversation> conv = FindConvByID(db, conversation_id);
  if (!conv.ok()) return;
  Result<std::vector<ChatMessage>> msgs = GetMessages(db, conversation_id);
  if (!msgs.ok()) return;
  // Index of the first message kept word for word; those before it are to be summarized. Returning
  // on 0 also keeps `window - 1` from wrapping round.
  const size_t window = verbatimWindowStart(*msgs);
  if (window == 0) return;
  if (conv->SummaryUptoMsgID >= (*msgs)[window - 1].ID) return;

  std::string dialogue;
  uint64_t folded = conv->SummaryUptoMsgID;
  for (size_t i = 0; i < window; ++i) {
    const ChatMessage& m = (*msgs)[i];
    if (m.ID <= conv->SummaryUptoMsgID) continue;
    std::string text(utf8::TrimSpace(m.Content));
    // Patch blocks are cut from assistant messages, so one that held nothing else becomes empty
    // and adds no line to the dialogue.
    if (m.Role == "assistant" && text.find("```qel-patch") != std::string::npos) {
      text = std::string(utf8::TrimSpace(ReplacePatchBlocks(text, "")));
    }
    if (!text.empty()) dialogue += (m.Role == "assistant" ? "助手" : "用户") + std::string("：") + text + "\n\n";
    // Moved for blank messages too, so they are not read again. The message that passes the size
    // limit is included whole and counts as covered; the next run starts after it.
    folded = m.ID;
    if (dialogue.size() > kDialogueBytes) break;
  }
  // Only blank or patch-only messages were found: the old summary is written back unchanged and
  // just the watermark moves.
  if (utf8::TrimSpace(dialogue).empty()) {
    if (!convWriteCurrent(session)) return;
    if (Error err = UpdateConvHistorySummary(db, conversation_id, conv->HistorySummary, folded)) {
      QLOG("history compaction watermark bump failed (conv %d): %v", conversation_id, err);
    }
    return;
  }
  const ConvMetaDeps deps = ConvDeps();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deps.call_limit);
  Result<std::string> answer =
      deps.summary(ctx, conv->Title, utf8::TrimSpace(conv->HistorySummary), dialogue);
  cancel();
  if (!answer.ok()) {
    QLOG("history compaction failed (conv %d): %v", conversation_id, answer.error());
    return;
  }
  const std::string summary = utf8::TruncateRunes(utf8::TrimSpace(*answer), kSummaryChars);
  // An empty answer must not move the watermark, or these messages would count as covered with no
  // summary holding them. Left alone, they are folded again by a later run.
  if (summary.empty() || !convWriteCurrent(session)) return;
  if (Error err = UpdateConvHistorySummary(db, conversation_id, summary, folded)) {
    QLOG("failed to save history summary (conv %d): %v", conversation_id, err);
    return;
  }
  QLOG("history compacted (conv %d): summary=%d runes, upto_msg=%d", conversation_id, utf8::RuneCount(summary),
       folded);
}

Result<std::string> GenerateHistorySummary(const Context& ctx, std::string_view title, std::string_view previous,
                                           std::string_view dialogue) {
  std::string user;
  if (!utf8::TrimSpace(title).empty()) user += "对话标题：" + std::string(title) + "\n\n";
  // Not trimmed here, unlike the title: the caller must pass a blank summary as empty, as
  // compactConvHistory does, or the heading would stand over nothing.
  if (!previous.empty()) {
    user += "【已有摘要】（在其基础上合并下面的新增对话，输出更新后的完整摘要）\n" + std::string(previous) + "\n\n";
  }
  user += "【需要纳入摘要的对话内容】\n" + std::string(dialogue);
  // The previous summary has no say in the language. The section headings in the user message stay
  // Chinese either way.
  const bool english = contentLanguage(std::string(title) + std::string(dialogue)) == kLocaleEn;
  return ChatModel(ctx, "history compaction", "", english ? kSummarySystemEn : kSummarySystemZh, user);
}

// --- Boot sweeps -------------------------------------------------------------------

void SweepStaleConvTopics(const BootJob& job) {
  if (!job.session.db) return;
  // Topics and summaries come from the chat model: without one, a run
  // would only fail.
  if (!ConvDeps().model_enabled()) return;
  Result<std::vector<uint64_t>> stale = ListConvsTopicsStale(*job.session.db, TimeValue{});
  if (!stale.ok()) {
    QLOG("stale conv-topics sweep failed: %v", stale.error());
    return;
  }
  for (size_t i = 0; i < stale->size(); ++i) {
    // Delays run 30 s, 50 s, 70 s and so on, which spreads the model calls; the tenth conversation
    // gets 210 s, more than ScheduleConvMeta would allow.
    scheduleConvMetaAfter(job.session, (*stale)[i], kSweepFirst + kSweepGap * static_cast<int64_t>(i));
  }
  if (!stale->empty()) QLOG("stale conv-topics sweep: %d conversation(s) scheduled", stale->size());
}

void SweepMissingTopicTokens(const BootJob& job) {
  if (!job.session.db) return;
  Database& db = *job.session.db;
  Result<std::vector<Conversation>> missing = ListConvsTokensMissing(db, TimeValue{});
  if (!missing.ok()) {
    QLOG("topic-token backfill sweep failed: %v", missing.error());
    return;
  }
  size_t updated = 0;
  for (const Conversation& c : *missing) {
    const std::string tokens = buildTopicTokens(c.Topics);
    // Checked before each write because the vault can change midway, which ends the sweep. A
    // failed write only skips its own conversation.
    if (!convWriteCurrent(job.session)) return;
    if (Error err = UpdateConvTopicTokens(db, c.ID, tokens)) {
      QLOG("topic-token backfill failed (conv %d): %v", c.ID, err);
      continue;
    }
    ++updated;
  }
  if (!missing->empty()) QLOG("topic-token backfill: %d/%d conversation(s) updated", updated, missing->size());
}

}  // namespace qel
