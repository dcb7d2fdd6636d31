/*
 * Runs one chat turn: stores the question, asks the model in rounds for as long as it calls tools,
 * streams the text and stores the answer. The question is saved before the prompt is built from
 * the conversation, so a later failure does not lose it. Each round appends the model's calls and
 * their results to one message list, which the next round sends again. A failure before the first
 * round returns at once, while one during the rounds still stores the text and events that came
 * and returns the error beside them. Replies that name a proposal card are checked against the
 * turn's events.
 */
#include "service/assistant/chat_turn.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/ai/aiclient.h"
#include "service/ai/aitext.h"
#include "service/ai/chatroute.h"
#include "service/ai/gemini.h"
#include "service/ai/llm.h"
#include "service/assistant/chat_history.h"
#include "service/assistant/conv_meta.h"
#include "service/assistant/conversation.h"
#include "service/assistant/memory.h"
#include "service/assistant/proposals.h"
#include "service/documents/model_images.h"

namespace qel {

namespace {

// Both language versions take the round limit as their single argument, so a change to one must
// keep the %d.
constexpr const char* kToolCapNoteZh =
    "已达到工具调用上限（%d 轮），不要再请求任何工具。请立即基于以上已检索到的资料，用中文给出尽可能完整的回答；"
    "若因资料有限而未能覆盖全部内容，在结尾用一句话如实说明即可。";
constexpr const char* kToolCapNoteEn =
    "The tool call limit (%d rounds) has been reached. Do not request more tools. Answer now in the user's language "
    "using the material already retrieved. Briefly note any remaining gaps.";

constexpr const char* kWebSearchCapText = "联网搜索已达本轮上限（%d 次），不再执行；请基于已获得的资料回答";

// The pattern that triggers this note only guesses at a lasting preference, so the text names the
// two cases in which the model should not save.
constexpr const char* kMemoryNudge =
    "系统提示：用户上一条消息疑似包含希望长期生效的偏好（输出格式/排版/风格，或明确要求记住的内容）。"
    "本轮请第一步调用 save_memory 把该偏好提炼成一条简洁表述存入长期记忆，然后再按要求作答。"
    "仅两种情况不存：它只是针对当前内容的一次性要求；或【长期记忆】中已有等价条目。";

constexpr const char* kCardCorrectionNote =
    "系统核对：你刚才的回复把用户指向了界面上的授权卡片（「应用修改」「创建便签」「确认删除」这类按钮），"
    "但本轮你没有真实调用任何写入工具，界面上因此没有生成任何卡片——用户看到的是一句空话，他的数据一个字节都没有改动。"
    "现在二选一，不要重复刚才那段话术：① 用户确实要求写入时，立刻真实调用对应的工具（update_mindmap / create_mindmap / "
    "create_doc / create_whiteboard / create_sticky / update_sticky / save_memory / delete_doc），调用返回成功后再提示用户到卡片上确认；"
    "② 你其实做不到、或不该写入时，用一句话如实告诉用户你并没有执行任何修改，并说明原因。";

constexpr const char* kRetraction =
    "\n\n（系统更正：本轮没有成功调用任何写入工具，上面提到的卡片并不存在，你的数据没有任何改动。请再说一次你的要求，我重新执行。）";

// Words such as "记住" or "以后" match alone. A format word needs an output word at most 20 characters
// later on the same line: "用表格展示" matches, "表格里有什么" does not.
const RE2& memoryNudgePattern() {
  static const RE2* re = new RE2(
      "记住|以后|今后|每次|每一次|(列表|表格|编号|排版|格式|标题|加粗|[eE]moji|风格|简短|详细).{0,20}"
      "(展示|显示|输出|回复|回答|排版|方式|形式|风格)");
  return *re;
}

// Overrides the pattern above: "这次用表格展示" looks like a preference, but "这次" limits it to one
// answer.
const RE2& oneOffPattern() {
  static const RE2* re = new RE2("这段|这句|这次|这一段|这一句");
  return *re;
}

ModelMessage Entry(std::string role, std::string content) {
  ModelMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The stored text of the user's message.
std::string UserContent(const ChatTurnRequest& req) {
  // A message of white space only counts as empty, and images take precedence over files.
  // StreamChat compares this text with the stored question when regenerating, so changing a
  // placeholder makes older questions of that kind look new.
  if (!utf8::TrimSpace(req.message).empty()) return req.message;
  if (!req.images.empty()) return "[图片]";
  if (!req.files.empty()) return "[附件]";
  return req.message;
}

// Releases the turn's Gemini store on every way out.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

}  // namespace

// cb.on_delta must be set, as it is called without a test; on_conversation and on_event may be
// empty.
ChatTurnResult StreamChat(const Context& ctx, const VaultSession& session, const ChatTurnRequest& req,
                          const ChatTurnCallbacks& cb) {
  auto [turn_ctx, release_gemini] = withGeminiTurn(ctx);
  ScopeExit release{release_gemini};

  ChatTurnResult out;
  chatTurnState state;
  state.session = session;
  state.usage = TokenUsage{};
  // Search needs both a usable client and a registered tool. This one flag selects the prompt
  // section and the tool list, so the model is not told of a tool it lacks.
  const bool web_search = newSearchClient().ok() && !webSearchToolDef().is_null();
  // A request to regenerate without a conversation id is treated as an ordinary new question.
  const bool regenerate = req.regenerate && req.conversation_id != 0;
  uint64_t conv_id = req.conversation_id;
  // Ends the turn before its first round: no usage.
  auto fail = [&](Error err) {
    // conv_id is captured by reference, so a failure after the conversation was created still
    // reports the new id.
    out.conversation_id = conv_id;
    out.err = std::move(err);
    out.usage.reset();
    return out;
  };

  if (conv_id == 0) {
    if (!session.Current()) return fail(ErrVaultNotOpen());
    Result<Conversation> created =
        CreateConversation(session, makeTitle(req.message, req.images.size(), req.files.size()));
    if (!created.ok()) return fail(created.error());
    conv_id = created->ID;
  }
  out.conversation_id = conv_id;
  // Reported before any model call, so the page knows the conversation even if a later step fails.
  if (cb.on_conversation) cb.on_conversation(conv_id);

  // A regenerated turn answers the last question again and replaces its
  // reply when the new one is stored (so a failed retry keeps the old one).
  // When the conversation's last question is not this message (a turn that
  // failed before storing it is being retried), the message is stored and
  // nothing is replaced.
  const std::string user_content = UserContent(req);
  bool store_user = true;
  std::string replaced_uuid;
  if (regenerate) {
    Result<LoadedConversation> loaded = LoadConversation(session, conv_id);
    if (!loaded.ok()) return fail(loaded.error());
    const std::vector<ChatMessage>& msgs = loaded->messages;
    auto last_user = std::find_if(msgs.rbegin(), msgs.rend(), [](const ChatMessage& m) { return m.Role == "user"; });
    if (last_user != msgs.rend() && last_user->Content == user_content) {
      store_user = false;
      // There is a reply to replace only if the conversation ends with one. When it ends with the
      // question itself, the earlier turn left no answer and the new one is simply added.
      if (msgs.back().Role == "assistant") replaced_uuid = msgs.back().MsgUUID;
    }
  }
  if (store_user) {
    if (!session.Current()) return fail(ErrVaultNotOpen());
    ChatMessage user;
    user.Role = "user";
    user.Content = user_content;
    user.Images = req.images;
    user.LinkedDoc = req.current_doc;
    if (Result<ChatMessage> stored = AddMessage(session, conv_id, std::move(user)); !stored.ok()) {
      return fail(stored.error());
    }
  }

  // Checked after the question is stored, so a retry with regenerate finds it as the last question
  // and does not store it twice.
  if (!req.images.empty()) {
    if (Error err = EnsureVisionCapable()) {
      QLOG("[chat] vision preflight failed after saving turn (conversation_id=%d, regenerate=%v): %v", conv_id,
           regenerate, err);
      return fail(err);
    }
  }

  const std::string pinned = ResolveChatModelChoice(req.model_choice);
  if (!pinned.empty()) QLOG("[llm] route: pinned model=%s", pinned);
  const bool english = contentLanguage(req.message) == "en-US";
  std::string system = english ? chatSystemPromptEn() : chatSystemPrompt();
  // A route that cannot be resolved is no failure at this point; the prompt merely goes without
  // the model line.
  if (Result<chatRoute> route = resolveChatRoute(!req.images.empty(), pinned); route.ok() && !route->model.empty()) {
    system += chatModelLine(route->model);
  }
  std::string context = currentItemContext(session, req.current_doc);
  if (!req.refs.empty()) context += buildRefsBlock(session, req.refs);
  if (!req.files.empty()) context += buildFilesBlock(req.files);
  context += buildDirSnapshot(session);
  system += webSearchSection(web_search);
  const std::string memory = buildMemoryBlock(session);

  const std::vector<ContentPart> image_parts = imagePartsFromURLs(session, req.images);
  Result<std::vector<ModelMessage>> built =
      buildMessages(session, conv_id, system, memory, context, image_parts, replaced_uuid);
  if (!built.ok()) return fail(built.error());
  std::vector<ModelMessage> messages = std::move(*built);
  // The nudge goes behind the history and the question, as the last message before the first
  // round.
  if (RE2::PartialMatch(req.message, memoryNudgePattern()) && !RE2::PartialMatch(req.message, oneOffPattern())) {
    QLOG("[chat] memory nudge injected (durable-preference heuristic)");
    messages.push_back(Entry("system", kMemoryNudge));
  }

  // The shared definitions, copied only to add web_search.
  std::shared_ptr<const std::vector<nlohmann::json>> tools = chatToolDefs();
  if (web_search) {
    auto with_search = std::make_shared<std::vector<nlohmann::json>>(*tools);
    with_search->push_back(webSearchToolDef());
    tools = std::move(with_search);
  }
  static const std::vector<nlohmann::json> kNoTools;

  // These variables live through all the rounds. turn_text is the reply so far, listed holds the
  // paths already given as sources, and corrected limits the card correction to once per turn.
  std::string turn_text;
  std::vector<ToolEvent> events;
  std::set<std::string> listed;
  std::string model;
  Error pending;
  int round = 0;
  int searches = 0;
  bool final_round = false;
  bool corrected = false;
  for (round = 1;; ++round) {
    final_round = round >= kMaxChatRounds;
    if (final_round) {
      // The note speaks of material already retrieved, so it is added only directly after tool
      // results and not, for example, after a correction note.
      if (!messages.empty() && messages.back().role == "tool") {
        messages.push_back(Entry("system", Sprintf(english ? kToolCapNoteEn : kToolCapNoteZh, kMaxChatRounds)));
      }
      QLOG("[chat] round %d hit tool-round cap (%d); forcing final answer without tools", round, kMaxChatRounds);
    }
    std::string round_text;
    ContentHandler on_content = [&](std::string_view piece) -> Error {
      // An empty line separates the texts of two rounds: "查一下" and then "结果是" become two
      // paragraphs. It is added only to a round's first text, and only if earlier rounds wrote
      // something.
      std::string text = round_text.empty() && !turn_text.empty() ? "\n\n" + std::string(piece) : std::string(piece);
      // The reply of the whole turn stops at the limit; what came is kept.
      const size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, turn_text.size());
      // room is what the limit leaves, and the min above keeps the unsigned subtraction from
      // wrapping. With 10 bytes left, a piece of 30 is cut to at most 10 and the handler then
      // returns ErrAnswerTooLong.
      const bool over = text.size() > room;
      if (over) text.resize(utf8::CutBytes(text, room).size());
      if (!text.empty()) {
        round_text += text;
        // Recorded before the callback runs, so a piece whose delivery fails is still part of the
        // stored reply.
        turn_text += text;
        if (Error err = cb.on_delta(text)) return err;
      }
      return over ? ErrAnswerTooLong() : Error();
    };
    Result<StreamedAnswer> answer = chatStreamFn(turn_ctx, Sprintf("chat round %d", round), messages,
                                                 req.deep_thinking, !req.images.empty(), pinned,
                                                 final_round ? kNoTools : *tools, on_content);
    // Leaves the loop instead of returning, because text from this and earlier rounds may already
    // be in turn_text and is stored below.
    if (!answer.ok()) {
      pending = answer.error();
      break;
    }
    Add(state.usage, answer->usage);
    if (!answer->model.empty()) model = answer->model;
    const bool done = turn_ctx.Done();
    // Text and events of the whole turn are compared, so a proposal made in an earlier round
    // justifies naming its card now. The correction is skipped in the final round, where no tools
    // are offered and the model could not make up for the missing call.
    if (answer->tool_calls.empty() && !done && !final_round && !corrected && replyClaimsCard(turn_text) &&
        !hasProposalEvent(events)) {
      QLOG("[chat] round %d named a proposal card with no proposal event; forcing a correction round", round);
      if (std::string_view said = utf8::TrimSpace(round_text); !said.empty()) {
        // The model's own words go back first, so that the note's "刚才的回复" has something to refer
        // to.
        messages.push_back(Entry("assistant", std::string(said)));
      }
      messages.push_back(Entry("system", kCardCorrectionNote));
      corrected = true;
      continue;
    }
    // Tool calls that come back in the final round or after the context has ended are not run.
    if (answer->tool_calls.empty() || done || final_round) break;

    QLOG("[chat] round %d returned %d tool call(s)", round, answer->tool_calls.size());
    ModelMessage asked = Entry("assistant", std::string(utf8::TrimSpace(round_text)));
    asked.reasoning = answer->reasoning;
    asked.tool_calls = answer->tool_calls;
    for (ToolCallPart& call : asked.tool_calls) {
      // The index only orders the pieces of a streamed call; it is not part of a finished call in
      // the history.
      call.index.reset();
      // What was cut goes back as an empty object, with the refusal.
      if (call.arguments_cut) call.arguments = "{}";
    }
    // Pushed as a copy, because the loop below walks asked.tool_calls while messages grows and may
    // move its elements.
    messages.push_back(asked);
    for (const ToolCallPart& call : asked.tool_calls) {
      ModelMessage result = Entry("tool", "");
      result.tool_call_id = call.id;
      // A search over the limit still gets a tool message, since the chat protocol expects an
      // answer to each call id. Searches are counted before they run, so a failed one uses up a
      // place too.
      if (call.name == "web_search" && searches >= kMaxWebSearchesPerTurn) {
        result.content = Sprintf(kWebSearchCapText, kMaxWebSearchesPerTurn);
        messages.push_back(std::move(result));
        continue;
      }
      if (call.name == "web_search") ++searches;
      ChatToolResult r = execChatToolCall(turn_ctx, state, call);
      if (r.event) {
        events.push_back(*r.event);
        if (cb.on_event) cb.on_event(*r.event);
      }
      // A document read twice is listed once, at the place of its first reading.
      if (r.source && listed.insert(r.source->RelPath).second) out.sources.push_back(*r.source);
      result.content = std::move(r.text);
      messages.push_back(std::move(result));
    }
  }

  QLOG("[chat] turn done conv=%d rounds=%d model=%s tokens(prompt=%d completion=%d total=%d)", conv_id, round, model,
       state.usage ? state.usage->Prompt : 0, state.usage ? state.usage->Completion : 0, Total(state.usage));
  std::string reply(utf8::TrimSpace(removeSystemRecords(turn_text)));
  // The turn's time is up: what streamed is stored and the page is told so.
  const bool timed_out = IsError(pending, ErrDeadlineExceeded()) ||
                         (pending.ok() && IsError(turn_ctx.Err(), ErrDeadlineExceeded()));
  // The branches are tried in order, so a time-out or an overlong answer keeps its own message
  // even in the final round.
  if (timed_out) {
    pending = catalog::Errorf("service.error.the_answer_took_longer_than_d_seconds_and_was_s_bfee03",
                              std::chrono::duration_cast<std::chrono::seconds>(kChatTurnLimit).count());
  } else if (IsError(pending, ErrAnswerTooLong())) {
    // The shift turns bytes into MiB: 2097152 bytes would read as 2.
    pending = catalog::Errorf("service.error.the_answer_grew_past_d_mib_and_was_stopped_what_2b1a1d",
                              static_cast<int>(kMaxAnswerBytes >> 20));
  } else if (final_round && reply.empty()) {
    // The underlying error goes to the log only; the reader gets the message about the round limit
    // in its place.
    if (pending) QLOG("[chat] forced final round failed (conversation_id=%d): %v", conv_id, pending);
    pending = catalog::Errorf("service.error.there_s_a_lot_of_information_involved_in_this_pr_5b55b2", kMaxChatRounds);
  }
  if (corrected && pending.ok() && replyClaimsCard(reply) && !hasProposalEvent(events)) {
    QLOG("[chat] correction round still named a nonexistent card (conversation_id=%d); retracting in-reply", conv_id);
    // The retraction joins the stored reply only if it was delivered, so the conversation shows on
    // reopening what the reader saw.
    if (!cb.on_delta(kRetraction)) reply += kRetraction;
  }

  std::vector<ToolEvent> stored_events = collapseRepeatedProposals(events);
  // A reply whose reader went away (the stop button, a closed window) is
  // kept as far as it came, marked so that it reads as cut off when the
  // conversation is opened again.
  const bool stopped =
      !timed_out && (IsError(pending, ErrCanceled()) || (pending.ok() && IsError(turn_ctx.Err(), ErrCanceled())));
  if (stopped && (!reply.empty() || !stored_events.empty())) {
    stored_events.push_back(ToolEvent{.Kind = std::string(kStoppedEvent)});
  }
  // Events without text are stored too, so a turn that produced only a card keeps it. A turn with
  // neither leaves no message behind.
  if (!reply.empty() || !stored_events.empty()) {
    ChatMessage answer;
    answer.Role = "assistant";
    answer.Content = reply;
    answer.Usage = state.usage;
    answer.ToolEvents = std::move(stored_events);
    answer.Model = model;
    Error err;
    // Asked again because the rounds can take long and the vault may have been closed meanwhile.
    if (!session.Current()) {
      err = ErrVaultNotOpen();
    } else if (!replaced_uuid.empty()) {
      // The new reply and the removal of the old one are one change.
      err = ReplaceMessages(session, conv_id, [&](std::vector<ChatMessage>& msgs) {
              // The old reply is found by its id and not by position, as the conversation may have
              // changed since it was loaded. If it is already gone, the new reply is still
              // appended.
              std::erase_if(msgs, [&](const ChatMessage& m) { return m.MsgUUID == replaced_uuid; });
              msgs.push_back(answer);
              return Error();
            }).error();
    } else {
      err = AddMessage(session, conv_id, answer).error();
    }
    if (err) {
      // An error in storing takes the place of pending, and the result carries neither reply nor
      // sources, since no stored message holds them.
      out.sources.clear();
      out.err = err;
      return out;
    }
    ScheduleConvMeta(session, conv_id);
  }
  out.reply = std::move(reply);
  out.model = std::move(model);
  out.usage = state.usage;
  // A reply and an error can be returned together, for example when the answer was stopped
  // halfway.
  out.err = pending;
  return out;
}

}  // namespace qel
