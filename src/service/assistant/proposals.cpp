/*
 * Works on the text and the tool events of a chat turn: one check finds wording that points to a
 * confirmation card, one finds whether a proposal or older write exists, and a third step thins
 * out repeated proposals. The functions keep no state between calls apart from the compiled
 * pattern.
 */
#include "service/assistant/proposals.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/logger.h"

namespace qel {

namespace {

// Compiled on the first call and never deleted, so it stays usable until the process ends.
const RE2& cardClaimPattern() {
  static const RE2* re = new RE2("应用修改|创建便签|确认删除|查看改动|下方的?卡片|回复下方|卡片上确认|卡片中确认|选择保存目录");
  return *re;
}

template <size_t N>
bool KindIn(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

bool replyClaimsCard(std::string_view text) {
  if (text.find("```qel-patch") != std::string_view::npos) return false;
  return RE2::PartialMatch(text, cardClaimPattern());
}

bool hasProposalEvent(const std::vector<ToolEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const ToolEvent& ev) {
    return KindIn(proposalKinds, ev.Kind) || KindIn(legacyWriteKinds, ev.Kind);
  });
}

std::vector<ToolEvent> collapseRepeatedProposals(const std::vector<ToolEvent>& events) {
  // The key keeps kind and path apart, so no pair can stand for another.
  using Key = std::pair<std::string, std::string>;
  std::vector<std::optional<Key>> keys(events.size());
  std::map<Key, size_t> last;
  for (size_t i = 0; i < events.size(); ++i) {
    const ToolEvent& ev = events[i];
    if (ev.Path.empty() || !KindIn(proposalKinds, ev.Kind)) continue;
    keys[i] = Key(ev.Kind, ev.Path);
    // A later event overwrites the index, so the map ends with the last position of each key.
    last[*keys[i]] = i;
  }
  // Three keyed events on two targets give 3 against 2, so one is dropped below.
  const size_t keyed = std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.has_value(); });
  if (keyed == last.size()) return events;  // no key at all, or each its own
  std::vector<ToolEvent> out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (keys[i] && last[*keys[i]] != i) {
      QLOG("[chat] superseded proposal dropped: kind=%s path=%s", events[i].Kind, events[i].Path);
      continue;
    }
    out.push_back(events[i]);
  }
  return out;
}

}  // namespace qel
