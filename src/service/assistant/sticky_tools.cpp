/*
 * Lets the assistant list, read, create and change sticky cards through four tools. Listing and
 * reading load cards from the session and return text with an event describing what was read.
 * Creating and updating write nothing: they check the arguments and stage a proposal event, which
 * the user confirms on a card below the reply. Faults come back as plain text without an event,
 * worded so that the model can correct its next call. stickyTools, at the end, ties each function
 * to the schema the model sees, so argument names and limits must agree in both places.
 */
#include "service/assistant/sticky_tools.h"

#include <algorithm>

#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "service/assets/sticky.h"
#include "service/assistant/patch_blocks.h"

namespace qel {

using json = nlohmann::json;

namespace {

// Used for refusals and faults: with no event attached, the turn records neither a read nor a
// proposal for this call.
ChatToolResult textOnly(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }

// A card whose list is blank belongs to the default list, so grouping and filtering see the same
// name for both.
std::string listOf(const Sticky& card) {
  const std::string_view list = utf8::TrimSpace(card.List);
  return list.empty() ? std::string(kDefaultStickyList) : std::string(list);
}

// Unlike listOf it tests for empty without trimming, so a list name taken from a card has to be
// trimmed by the caller.
std::string shownList(std::string_view list) {
  return list.empty() ? std::string(kDefaultStickyList) : std::string(list);
}

// Pairs the word accepted in the scope argument with the label used in the answers.
struct StickyScope {
  std::string_view word;
  std::string_view label;
};
constexpr StickyScope kScopes[] = {{"active", "活跃便签"}, {"archived", "已归档便签"}, {"all", "全部便签"}};

// Any word other than the first two admits every card; execListStickies has refused unknown words
// before it gets here.
bool inScope(std::string_view scope, const Sticky& card) {
  if (scope == "active") return !card.Archived;
  if (scope == "archived") return card.Archived;
  return true;
}

struct StickyEditArg {
  std::string old_text;
  std::string new_text;
};

// The edits member: an array of {old_string, new_string}; a fault is a
// parse failure of the call.
Result<std::vector<StickyEditArg>> readEdits(const json* edits) {
  std::vector<StickyEditArg> out;
  // A missing edits argument is no fault here; execUpdateSticky decides whether text was given
  // instead.
  if (edits == nullptr) return out;
  for (size_t i = 0; i < edits->size(); ++i) {
    const json& e = (*edits)[i];
    if (!e.is_object()) return Error::New(Sprintf("edits[%d] 应为对象", i));
    StickyEditArg arg;
    // Each key is paired with the field it fills, so both strings go through the same checks.
    for (auto [key, dst] : {std::pair{"old_string", &arg.old_text}, std::pair{"new_string", &arg.new_text}}) {
      auto it = e.find(key);
      // A missing or null string stays empty. For new_string that means deletion, while an empty
      // old_string is refused later, when the edit is applied.
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Error::New(Sprintf("edits[%d].%s 应为字符串", i, key));
      *dst = it->get<std::string>();
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

// Builds the event behind a confirmation card. Path holds the card's id, which is empty for a card
// that does not exist yet. Content gets the id, title and list alone, while the extra values, such
// as the full text before and after, go into Transient. A key in extra that equals one of the
// three base keys would replace it there.
ToolEvent stickyProposalEvent(std::string_view kind, std::string_view id, std::string_view title,
                              std::string_view list, const json& extra) {
  ToolEvent ev;
  ev.Kind = kind;
  ev.Path = id;
  // The ordered type keeps the keys in the order written here; plain json would sort them by name.
  nlohmann::ordered_json meta = {{"id", id}, {"title", title}, {"list", list}};
  // With the replace handler, invalid UTF-8 in a title or list becomes a replacement character;
  // the default handler would throw.
  ev.Content = meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  ev.Transient = {{"id", id}, {"title", title}, {"list", list}};
  for (auto it = extra.begin(); it != extra.end(); ++it) ev.Transient[it.key()] = it.value();
  return ev;
}

// Writes a card as a head line with id, title and state, then its excerpt with every line indented
// by two spaces. The indent sets the text apart from the next card's head line, and it also means
// that an excerpt is not a verbatim quote of the card.
std::string renderStickyListEntry(const Sticky& card) {
  std::string out = Sprintf("- [%s] %s", card.ID, StickyTitle(card.Text));
  if (card.Pinned) out += "｜置顶";
  if (card.Archived) out += "｜已归档";
  if (!card.Updated.empty()) out += "｜更新 " + card.Updated;
  out += "\n";
  const std::string_view text = utf8::TrimSpace(card.Text);
  if (text.empty()) return out;
  const std::string excerpt = utf8::TruncateRunes(text, kStickyExcerptRunes);
  size_t start = 0;
  // Splits the excerpt at line breaks. For "a\nb", of size 3, the first pass writes "  a" and sets
  // start to 2, the second writes "  b" and sets start to 4, which ends the loop. The same step
  // past the end stops it when no further break is found.
  while (start <= excerpt.size()) {
    size_t end = excerpt.find('\n', start);
    if (end == std::string::npos) end = excerpt.size();
    out += "  " + excerpt.substr(start, end - start) + "\n";
    start = end + 1;
  }
  // Counted on the trimmed text in characters, the same measure as the cut, so a text of exactly
  // the limit is shown whole and gets no hint.
  if (utf8::RuneCount(text) > kStickyExcerptRunes) out += "  …（正文较长，用 read_sticky 读全文）\n";
  return out;
}

// Checks the scope, groups the matching cards by list and writes them out until the size limit is
// reached. An empty result is still a successful listing and carries its event; a bad argument or
// a failed load does not.
ChatToolResult execListStickies(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("list_stickies", args_text,
                                       {{"scope", ToolArgKind::kString}, {"list", ToolArgKind::kString}},
                                       /*blank_is_empty=*/true);
  if (!args.ok()) return textOnly(args.error().message());
  std::string scope = utf8::AsciiLower(args->Str("scope"));
  if (scope.empty()) scope = "active";
  // Stays empty when no scope matches, which is how an unknown word is recognised below. The
  // message then quotes the argument as it was sent, not the lowercased form.
  std::string_view label;
  for (const StickyScope& s : kScopes) {
    if (s.word == scope) label = s.label;
  }
  if (label.empty()) {
    return textOnly(Sprintf("list_stickies 参数错误: scope %q 无效，只支持 active、archived、all", args->Raw("scope")));
  }
  const std::string filter = args->Str("list");
  const std::string path = filter.empty() ? std::string(label) : std::string(label) + "，清单「" + filter + "」";
  Result<std::vector<Sticky>> cards = LoadStickies(session);
  if (!cards.ok()) {
    QLOG("[chat] list_stickies failed (scope=%s): %v", scope, cards.error());
    return textOnly("读取便签墙失败: " + cards.error().message());
  }
  ToolEvent ev;
  ev.Kind = "stickies_listed";
  ev.Path = path;

  // Groups in order of first appearance, "默认" first when there are
  // several.
  std::vector<std::pair<std::string, std::vector<const Sticky*>>> groups;
  size_t kept = 0;
  for (const Sticky& card : *cards) {
    const std::string list = listOf(card);
    // The filter is compared with the name from listOf, so asking for the default list also finds
    // cards whose own list is blank. The match is exact, including case.
    if (!inScope(scope, card) || (!filter.empty() && list != filter)) continue;
    ++kept;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == list; });
    if (g == groups.end()) {
      groups.push_back({list, {}});
      // push_back may move the vector's storage, so the old iterator cannot be used and is taken
      // again from the new end.
      g = groups.end() - 1;
    }
    g->second.push_back(&card);
  }
  if (groups.size() > 1) {
    auto def = std::find_if(groups.begin(), groups.end(), [](const auto& x) { return x.first == kDefaultStickyList; });
    // Moves the default group to the front and keeps the others in order: groups A, B, default
    // become default, A, B.
    if (def != groups.end()) std::rotate(groups.begin(), def, def + 1);
  }
  if (kept == 0) {
    std::string text = filter.empty()
                           ? "便签墙上没有" + std::string(label) + "。"
                           : Sprintf("清单「%s」下没有%s（也可能没有这个清单；不带 list 参数可查看所有清单）。", filter, label);
    QLOG("[chat] list_stickies scope=%s list=%q returned %d/%d card(s), %d chars", scope, filter, 0, 0, text.size());
    return {std::move(text), std::move(ev), std::nullopt};
  }
  std::string text = Sprintf("共 %d 张%s，按清单分组（每行格式：[id] 标题｜状态｜更新时间，下方缩进为正文摘要）：\n", kept, label);
  size_t shown = 0;
  bool full = false;
  for (const auto& [name, members] : groups) {
    const std::string head = "\n【清单：" + name + "】\n";
    // The size is checked in bytes before each heading and each entry is added, so the text is cut
    // between entries and never inside one. The closing notes below are added outside this check.
    if (text.size() + head.size() > kStickyListMaxBytes) {
      full = true;
      break;
    }
    text += head;
    for (const Sticky* card : members) {
      const std::string block = renderStickyListEntry(*card);
      if (text.size() + block.size() > kStickyListMaxBytes) {
        full = true;
        break;
      }
      text += block;
      ++shown;
    }
    // The break above leaves the inner loop alone; this one stops the remaining groups too, so a
    // shorter later card is not shown out of order.
    if (full) break;
  }
  // With 30 matching cards and 22 written, it reports 8 as left out.
  if (full) text += Sprintf("\n…（清单过长，其余 %d 张省略；可用 list 参数分清单查看）\n", kept - shown);
  text += "\n需要某张的完整正文时用 read_sticky 传入其 id；修改某张用 update_sticky。";
  QLOG("[chat] list_stickies scope=%s list=%q returned %d/%d card(s), %d chars", scope, filter, shown, kept,
       text.size());
  return {std::move(text), std::move(ev), std::nullopt};
}

// Returns the whole text of one card under a head with its list, id, state and times. This is the
// wording that old_string in update_sticky has to quote, so the text is appended unchanged,
// without the indent or the cut of the listing.
ChatToolResult execReadSticky(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs("read_sticky", args_text, {{"id", ToolArgKind::kString}});
  if (!args.ok()) return textOnly(args.error().message());
  const std::string id = args->Str("id");
  if (id.empty()) return textOnly("read_sticky 参数错误: 缺少 id，请先用 list_stickies 查看便签及其 id");
  Result<Sticky> card = GetSticky(session, id);
  if (!card.ok()) {
    QLOG("[chat] read_sticky id=%s failed: %v", id, card.error());
    return textOnly(card.error().message() + "（可能已被删除），请先用 list_stickies 查看当前便签");
  }
  std::string state = card->Archived ? "已归档" : "活跃";
  if (card->Pinned) state += "、置顶";
  std::string text = Sprintf("【便签｜清单：%s｜id：%s】\n", listOf(*card), card->ID) +
                     Sprintf("状态：%s；创建 %s；更新 %s\n\n", state, card->Created, card->Updated) + card->Text;
  ToolEvent ev;
  ev.Kind = "sticky_read";
  // The event names the card by its title, whereas a proposal event puts the id in Path.
  ev.Path = StickyTitle(card->Text);
  QLOG("[chat] read_sticky id=%s chars=%d", card->ID, utf8::RuneCount(card->Text));
  return {std::move(text), std::move(ev), std::nullopt};
}

// Stages a new card and takes no session, since nothing is read or stored here. The answer tells
// the model that the card exists only after the user confirms it, so that the reply does not claim
// otherwise.
ChatToolResult execCreateSticky(std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs(
      "create_sticky", args_text,
      {{"text", ToolArgKind::kString}, {"list", ToolArgKind::kString}, {"color", ToolArgKind::kString}});
  if (!args.ok()) return textOnly(args.error().message());
  const std::string text = args->Str("text");
  if (text.empty()) return textOnly("创建失败: text 为空，请把便签内容写进 text 参数");
  // The limit counts characters, not bytes: a Chinese character counts as one although it takes
  // three bytes in UTF-8.
  if (utf8::RuneCount(text) > kStickyTextMaxRunes) {
    return textOnly(Sprintf("创建失败: 正文超过 %d 字上限，请精简后重试", kStickyTextMaxRunes));
  }
  const std::string list = args->Str("list");
  const std::string color = args->Str("color");
  const std::string title = StickyTitle(text);
  // The id is empty because no card exists yet. The text and colour travel as extra values, so
  // they reach Transient and not Content.
  ToolEvent ev = stickyProposalEvent("sticky_create_pending", "", title, list, {{"text", text}, {"color", color}});
  QLOG("[chat] create_sticky staged: list=%q chars=%d", list, utf8::RuneCount(text));
  return {Sprintf("便签「%s」（清单：%s）的内容已生成并受理。请告知用户：在回复下方的卡片上点「创建便签」后才会真正贴到便签墙；"
                  "你无法也不应代替用户确认。因此不要在回复中断言已记到便签墙。",
                  title, shownList(list)),
          std::move(ev), std::nullopt};
}

// Stages a changed text for an existing card, either by a batch of quoted edits or by a whole new
// text. The arguments are checked before the card is looked up, and the resulting text is checked
// for being empty, too long or unchanged before a proposal is made. The stored card is not
// touched.
ChatToolResult execUpdateSticky(const VaultSession& session, std::string_view args_text) {
  Result<ToolArgs> args = readToolArgs(
      "update_sticky", args_text,
      {{"id", ToolArgKind::kString}, {"text", ToolArgKind::kString}, {"edits", ToolArgKind::kArray}});
  if (!args.ok()) return textOnly(args.error().message());
  Result<std::vector<StickyEditArg>> edits = readEdits(args->Get("edits"));
  if (!edits.ok()) return textOnly("update_sticky 参数解析失败: " + edits.error().message());
  const std::string id = args->Str("id");
  if (id.empty()) return textOnly("修改失败: 缺少 id，请先用 list_stickies 找到目标便签的 id");
  const std::string whole = args->Raw("text");
  // A text of nothing but white space counts as not given, so it cannot pass for a rewrite.
  const bool has_text = !utf8::TrimSpace(whole).empty();
  if (edits->empty() && !has_text) {
    return textOnly("修改失败: edits 与 text 都为空。请用 edits 传入精确片段替换（推荐），或用 text 传入整篇重写后的完整正文");
  }
  Result<Sticky> card = GetSticky(session, id);
  if (!card.ok()) {
    QLOG("[chat] update_sticky lookup failed (id=%s): %v", id, card.error());
    return textOnly("修改便签失败: " + card.error().message() + "（可能已被删除），请先用 list_stickies 确认目标便签");
  }
  const std::string& current = card->Text;
  std::string next;
  if (!edits->empty()) {
    // The edits work on a copy, since current is needed untouched for the error text, the
    // comparison and the proposal's "before" value.
    next = current;
    std::string report;
    for (size_t i = 0; i < edits->size(); ++i) {
      const StickyEditArg& e = (*edits)[i];
      // replaceUnique must not be given a blank old text, so that case is turned into an error
      // here. Each edit searches the text the earlier ones left: on "a b", a→x followed by x→y
      // gives "y b". Whether a fragment is unique is therefore judged after the earlier edits.
      Result<std::string> applied = utf8::TrimSpace(e.old_text).empty()
                                        ? Result<std::string>(Error::New("old_string 为空"))
                                        : replaceUnique(next, e.old_text, e.new_text);
      if (!applied.ok()) {
        report += Sprintf("第 %d 处：失败——%s\n", i + 1, applied.error().message());
        QLOG("[chat] update_sticky edit %d/%d failed (id=%s): %v", i + 1, edits->size(), card->ID, applied.error());
        // One failure ends the whole batch. The report lists the earlier edits as applied, but the
        // text sent back is the current card and not the half-edited copy, so the model quotes
        // from what is really stored.
        return textOnly(Sprintf("修改失败（本批共 %d 处，任一处失败即整批不生效）：\n%s本次未产生任何修改方案，便签仍是下面这份内容。"
                                "请对照它修正 old_string（必须与正文逐字一致且在正文中唯一）后重新调用 update_sticky。\n\n"
                                "【便签当前完整正文】\n%s",
                                edits->size(), report, current));
      }
      next = std::move(*applied);
      report += Sprintf("第 %d 处：已应用\n", i + 1);
    }
  } else {
    next = whole;
  }
  // Applies to edits and rewrites alike, and must come before the checks below so that a text
  // reduced to white space is seen as empty.
  next = std::string(utf8::TrimSpace(next));
  if (next.empty()) {
    return textOnly("修改失败: 改动后的正文为空，本次未产生任何修改方案。没有删除便签的工具——要删掉整张便签请让用户在便签墙上自己删除。");
  }
  // Checked on the result, because edits can lengthen a text even when each of them is short.
  if (utf8::RuneCount(next) > kStickyTextMaxRunes) {
    return textOnly(Sprintf("修改失败: 修改后正文超过 %d 字上限，本次未产生任何修改方案。\n\n【便签当前完整正文】\n%s",
                            kStickyTextMaxRunes, current));
  }
  // Without this check the user would be asked to confirm a change that alters nothing; no event
  // is returned, so no proposal arises.
  if (next == current) {
    QLOG("[chat] update_sticky no-op (id=%s)", card->ID);
    return textOnly(Sprintf("便签「%s」的内容已经与目标一致，无需修改，本次未产生任何修改方案——不要重复调用 update_sticky。",
                            StickyTitle(current)));
  }
  const std::string title = StickyTitle(next);
  // Both full texts are passed along so that the card can show the change line by line.
  ToolEvent ev = stickyProposalEvent("sticky_update_pending", card->ID, title, card->List,
                                     {{"before", current}, {"after", next}});
  QLOG("[chat] update_sticky staged: id=%s edits=%d chars=%d", card->ID, edits->size(), utf8::RuneCount(next));
  // When edits and text both arrive, the edits win, and the answer says so to keep the model from
  // assuming that its text was used.
  return {Sprintf("便签「%s」（清单：%s，id：%s）的修改方案已生成并受理%s。请告知用户：在回复下方的卡片上可以「查看改动」逐行对照，"
                  "点「应用修改」后才会真正写入便签墙；你无法也不应代替用户确认。因此不要在回复中断言已改好。",
                  title, shownList(utf8::TrimSpace(card->List)), card->ID,
                  !edits->empty() && has_text ? "（本次同时收到 edits 与 text，已按 edits 执行、忽略 text 参数）" : ""),
          std::move(ev), std::nullopt};
}

// ---- Definitions ---------------------------------------------------------------

std::vector<ChatTool> stickyTools() {
  auto str = [](std::string_view d) { return json{{"type", "string"}, {"description", d}}; };
  // Adapts a function that needs the session to the common tool signature. The function pointer is
  // captured by value, so the returned tool stays valid after stickyTools has ended.
  auto tool = [](ChatToolResult (*exec)(const VaultSession&, std::string_view)) -> ChatToolFn {
    return [exec](const Context&, chatTurnState& turn, const ToolCallPart& call) {
      return exec(turn.session, call.arguments);
    };
  };
  // The same adapter for a function without a session; execCreateSticky uses it.
  auto offline = [](ChatToolResult (*exec)(std::string_view)) -> ChatToolFn {
    return [exec](const Context&, chatTurnState&, const ToolCallPart& call) { return exec(call.arguments); };
  };
  json scope = str("范围：active=墙上的活跃便签（默认）、archived=已归档的、all=全部");
  // These words must match kScopes: one offered here but absent there would be refused by
  // execListStickies.
  scope["enum"] = {"active", "archived", "all"};
  json color = str("便签颜色；留空随机");
  color["enum"] = {"yellow", "green", "blue", "pink", "purple", "gray"};
  // The schema asks for both strings, although readEdits accepts a missing one as empty.
  json edit = {{"type", "object"},
               {"properties",
                {{"old_string", str("便签正文里的原片段，必须与 read_sticky 的正文逐字一致且在正文中唯一")},
                 {"new_string", str("替换后的内容；删除该片段时传空字符串")}}},
               {"required", {"old_string", "new_string"}}};
  std::vector<ChatTool> tools;
  tools.push_back(
      {chatToolDef("list_stickies",
                   "列出便签墙上的便签。便签墙是用户随手记录待办、提醒和零散想法的快捷收件箱。便签不是知识库文档，"
                   "search_docs 等文档检索工具查不到它们——用户问到「我的便签」时必须从这里开始。"
                   "结果按清单分组，每张给出 id、标题、状态和正文摘要。纯本地读取、零成本，可放心调用。",
                   {{"type", "object"},
                    {"properties", {{"scope", scope}, {"list", str("只看某个清单（tab）名下的便签；留空=所有清单")}}}}),
       tool(execListStickies)});
  // The id is the one in brackets at the start of each listed entry, which is why
  // renderStickyListEntry writes it first.
  tools.push_back(
      {chatToolDef("read_sticky",
                   "按 id 读取一张便签的完整正文（id 见 list_stickies 每行开头的方括号）。只有摘要被截断时才需要调用。",
                   {{"type", "object"},
                    {"properties", {{"id", str("便签 id（list_stickies 每行开头方括号内的短 id）")}}},
                    {"required", {"id"}}}),
       tool(execReadSticky)});
  // Only text is required; list and color may be left out, and the description tells the model
  // what a blank value means.
  tools.push_back(
      {chatToolDef("create_sticky",
                   "准备一张新便签，用户在卡片上点「创建便签」后才会真正贴到便签墙。用户要求「记一下」「提醒我」"
                   "「加个待办」时直接调用，不要再次询问。便签只放简短内容：较长的内容应写成文档，长期偏好应使用记忆工具。"
                   "text 的首行是标题，待办写成「- [ ] 事项」；list 留空表示默认清单；不指定颜色则随机。",
                   {{"type", "object"},
                    {"properties",
                     {{"text", str("便签正文（Markdown；首行是标题，短内容为宜）")},
                      {"list", str("清单（tab）名；留空=默认清单。已有的清单名见 list_stickies")},
                      {"color", color}}},
                    {"required", {"text"}}}),
       offline(execCreateSticky)});
  // Only id is required by the schema, because either edits or text may carry the change;
  // execUpdateSticky itself refuses a call with neither. The description repeats the rules that
  // the function enforces, namely exact and unique quotes and a batch that applies whole or not at
  // all.
  tools.push_back(
      {chatToolDef(
           "update_sticky",
           "准备对一张已有便签正文的修改，用户在卡片上点「应用修改」后才会真正写入。用户明确要求修改、补充、勾掉或整理某张便签，"
           "且目标便签与改法都清楚时，直接调用本工具生成修改方案，不要再问「是否现在修改」；只是关联或 @ 引用便签并不等于要求修改，"
           "用户说「只要建议」「先看看怎么改」时只回答、不调用。先用 list_stickies 找到便签 id。"
           "【优先用 edits 做精确片段替换】：每处给出 old_string 与 new_string，old_string 必须与 read_sticky 返回的正文逐字一致"
           "且在正文中唯一——不要照抄 list_stickies 的摘要（摘要每行缩进两个空格，而且可能被截断）。"
           "只有整篇重写时才用 text 传入完整正文。一批 edits 中任何一处 old_string 不匹配，整批都不生效，"
           "这时请按返回的当前正文修正后重新调用。本工具只改正文，不会改变便签的清单、颜色、置顶或归档状态。",
           {{"type", "object"},
            {"properties",
             {{"id", str("便签 id（来自 list_stickies）")},
              {"edits",
               {{"type", "array"},
                {"items", edit},
                {"description", "精确片段替换列表，按正文中出现的顺序排列；优先用这个参数"}}},
              {"text", str("整篇重写时的完整正文（Markdown；首行是标题）。给了 edits 就不要再给它")}}},
            {"required", {"id"}}}),
       tool(execUpdateSticky)});
  return tools;
}

}  // namespace qel
