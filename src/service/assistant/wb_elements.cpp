/*
 * Checks a JSON array of whiteboard elements and returns messages for the problems found, in a
 * fixed order; an empty result accepts the drawing. A first pass drops entries whose type is
 * unusable and records ids, types and stencils. It must finish before the second pass checks
 * members, because an arrow or a lane may refer to an element that stands later in the list.
 * Placements gathered in the second pass are compared for overlap at the end, when all are known.
 * The records point into the caller's JSON and into each other, so none of them may grow or move
 * during the second pass.
 */
#include "service/assistant/wb_elements.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "common/format.h"
#include "common/utf8.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

// One accepted element: its number in the list, its type and its members.
struct wbView {
  // Position in the input array, not in the views list. Dropped entries leave gaps, so the numbers
  // in the messages still match what the caller sent.
  int index;
  std::string type;
  // Borrowed from the caller's array, which has to outlive the check.
  const ojson* obj;
};

// One stencil of the batch.
struct wbPool {
  // The stencil's element number, used in messages; its position in the pools list is a different
  // number.
  int index;
  int lanes;         // entries of its lanes array; 0 when missing or malformed
  std::string name;  // "" when missing or not a string
};

// The lane an element is placed in.
struct wbSlot {
  // Points into WbCheck::pools. It also serves as the pool's identity when placements are grouped
  // by lane, so two stencils with equal names stay apart.
  const wbPool* pool;
  int lane;
};

// A member read as a number: absent, present but no number, or its value.
struct wbNumber {
  bool present = false;
  bool number = false;
  // Stays 0 when the member is absent or no number; the overlap check relies on this to start an
  // element without a coordinate at 0.
  double value = 0;
};

// Integers and fractions alike come back as double. No range is applied here, so each caller has
// to check number and its own limits.
wbNumber wbNum(const ojson& obj, std::string_view key) {
  wbNumber n;
  auto it = obj.find(key);
  if (it == obj.end()) return n;
  n.present = true;
  if (it->is_number()) {
    n.number = true;
    n.value = it->get<double>();
  }
  return n;
}

// Tests presence alone: a member holding JSON null counts as present.
bool wbHas(const ojson& obj, std::string_view key) { return obj.find(key) != obj.end(); }

// Null means the member is absent. A JSON null gives a valid pointer to a null value, so callers
// report it as a wrong type and not as missing.
const ojson* wbMember(const ojson& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Sorting makes the message text independent of the order in which the container holds its names.
template <typename Names>
std::string wbSortedKeys(const Names& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  // unique drops adjacent equals only, so it has to follow the sort.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (const std::string& s : sorted) out += (out.empty() ? "" : " / ") + s;
  return out;
}

// Adds the id when it is a non-blank string, as in #1（id="a"）; otherwise the number alone has to
// identify the element.
std::string wbElementName(int index, const ojson& obj) {
  const ojson* id = wbMember(obj, "id");
  if (id != nullptr && id->is_string() && !utf8::TrimSpace(id->get_ref<const std::string&>()).empty()) {
    return Sprintf("#%d（id=%q）", index, id->get_ref<const std::string&>());
  }
  return Sprintf("#%d", index);
}

// These three types must give a width and height, can anchor an arrow that routes itself, and take
// part in the overlap check of a lane.
bool wbIsShape(std::string_view type) { return type == "rectangle" || type == "ellipse" || type == "diamond"; }

bool wbBlank(const std::string& s) { return utf8::TrimSpace(s).empty(); }

// A whole number printed as the messages print integers.
std::string wbWhole(double v) { return Sprintf("%.0f", v); }

// State of one run. The first pass fills views, pools and the maps, and the second pass only reads
// them; problems grows throughout, and the order of the calls is the order of the messages.
struct WbCheck {
  std::vector<wbView> views;
  std::vector<wbPool> pools;                 // in batch order
  // Holds an index because pools is still growing while ids are entered, and a pointer would
  // dangle after a reallocation.
  std::map<std::string, size_t> stencilIds;  // id -> index into pools
  // Includes the ids of stencils. When an id occurs twice, the first element keeps it.
  std::map<std::string, int> ids;            // id -> element number
  std::map<int, std::string> typeOf;         // element number -> type of an accepted element
  std::vector<std::string> problems;

  template <typename... Args>
  void add(std::string_view format, const Args&... args) {
    problems.push_back(Sprintf(format, args...));
  }

  void validateWBCommon(const wbView& v);
  std::optional<wbSlot> validateWBLane(const wbView& v);
  bool wbArrowRoutesItself(const wbView& v) const;
  void validateWBGeometry(const wbView& v, bool placed);
  size_t validateWBText(const wbView& v);
  void validateWBBinding(const wbView& v);
  void validateWBStencil(const wbView& v);
  void validateWBLaneContents(const std::vector<std::pair<const wbView*, wbSlot>>& placed);
  void coordinate(int index, const ojson& obj, std::string_view key, bool required);
};

// A missing member is a problem only when required is set; a present one is checked either way.
void WbCheck::coordinate(int index, const ojson& obj, std::string_view key, bool required) {
  wbNumber n = wbNum(obj, key);
  if (n.present) {
    // Written as a negated comparison so that NaN fails too. The limit is inclusive: 100000 passes
    // and 100001 does not.
    if (!n.number || !(std::fabs(n.value) <= kWbMaxCoord)) {
      add("元素 #%d 的 %s 必须是 ±%g 以内的数字", index, key, kWbMaxCoord);
    }
  } else if (required) {
    add("元素 #%d 缺少 %s", index, key);
  }
}

// These members are all optional, so each test fires only on a member that is present with a wrong
// value.
void WbCheck::validateWBCommon(const wbView& v) {
  static const std::set<std::string_view> fills = {"hachure", "cross-hatch", "solid"};
  static const std::set<std::string_view> strokes = {"solid", "dashed", "dotted"};
  const ojson& o = *v.obj;
  for (std::string_view key : {"backgroundColor", "strokeColor"}) {
    const ojson* c = wbMember(o, key);
    if (c == nullptr) continue;
    bool ok = false;
    if (c->is_string()) {
      const std::string& s = c->get_ref<const std::string&>();
      ok = s == "transparent";
      // The sizes cover the hash sign plus 3 or 6 digits: #AbC has 4 bytes and passes, #12345 has
      // 6 and fails.
      if (!ok && (s.size() == 4 || s.size() == 7) && s[0] == '#') {
        // The cast is needed because isxdigit is undefined for negative char values, which bytes
        // of non-ASCII text can be.
        ok = std::all_of(s.begin() + 1, s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
      }
    }
    if (!ok) add("元素 #%d 的 %s 必须是 #rgb / #rrggbb / transparent", v.index, key);
  }
  if (const ojson* f = wbMember(o, "fillStyle"); f != nullptr && !(f->is_string() && fills.count(f->get_ref<const std::string&>()))) {
    add("元素 #%d 的 fillStyle 只能是: %s", v.index, wbSortedKeys(fills));
  }
  if (const ojson* s = wbMember(o, "strokeStyle");
      s != nullptr && !(s->is_string() && strokes.count(s->get_ref<const std::string&>()))) {
    add("元素 #%d 的 strokeStyle 只能是: %s", v.index, wbSortedKeys(strokes));
  }
  if (wbNumber w = wbNum(o, "strokeWidth"); w.present && !(w.number && (w.value == 1 || w.value == 2 || w.value == 4))) {
    add("元素 #%d 的 strokeWidth 只能是 1 / 2 / 4", v.index);
  }
  // An empty array passes, since all_of holds for no elements.
  if (const ojson* g = wbMember(o, "groupIds");
      g != nullptr && !(g->is_array() && std::all_of(g->begin(), g->end(), [](const ojson& x) { return x.is_string(); }))) {
    add("元素 #%d 的 groupIds 必须是字符串数组", v.index);
  }
}

// Finds the pool and lane of an element. An empty result means either that no lane was asked for
// or that a problem was added; in both cases the caller goes on to demand x and y as for a freely
// placed element.
std::optional<wbSlot> WbCheck::validateWBLane(const wbView& v) {
  const ojson& o = *v.obj;
  const ojson* stencil = wbMember(o, "stencil");
  if (stencil != nullptr && (!stencil->is_string() || wbBlank(stencil->get_ref<const std::string&>()))) {
    add("元素 #%d 的 stencil 必须是本批次中某个 stencil 元素的 id", v.index);
    return std::nullopt;
  }
  if (!wbHas(o, "lane")) {
    if (stencil != nullptr) add("元素 #%d 指定了 stencil 却没有 lane，摆不进任何一条道", v.index);
    return std::nullopt;
  }
  wbNumber lane = wbNum(o, "lane");
  // Accepts whole numbers from 0 up, so 1.0 passes while 1.5 fails because its floor is 1. The
  // value stays a double until it is known to be below the lane count.
  if (!lane.number || !std::isfinite(lane.value) || lane.value < 0 || std::floor(lane.value) != lane.value) {
    add("元素 #%d 的 lane 必须是从 0 开始的整数（第一条道是 0）", v.index);
    return std::nullopt;
  }
  const wbPool* pool = nullptr;
  if (stencil != nullptr) {
    const std::string& id = stencil->get_ref<const std::string&>();
    auto it = stencilIds.find(id);
    if (it == stencilIds.end()) {
      add("元素 #%d 的 stencil=%q 在本批次里找不到对应的 stencil 元素", v.index, id);
      return std::nullopt;
    }
    // The address stays valid because the first pass, which fills pools, is over by now.
    pool = &pools[it->second];
  } else if (pools.empty()) {
    add("元素 #%d 用了 lane，但本批次没有 stencil 泳道可以摆进去", v.index);
    return std::nullopt;
  } else if (pools.size() > 1) {
    add("元素 #%d 用了 lane，但本批次有 %d 个 stencil，请用 stencil 字段指明是哪一个（填它的 id）", v.index, pools.size());
    return std::nullopt;
  } else {
    // With exactly one stencil in the batch the element need not name it.
    pool = &pools.front();
  }
  // A pool with 2 lanes accepts 0 and 1. A pool whose lanes were missing or malformed has 0 of
  // them, so no lane number gets past this test.
  if (lane.value >= pool->lanes) {
    add("元素 #%d 的 lane=%s 超出范围，元素 #%d 的泳道只有 %d 条（编号 0 到 %d）", v.index, wbWhole(lane.value), pool->index,
        pool->lanes, pool->lanes - 1);
    return std::nullopt;
  }
  // A name other than swimlane-v, even an invalid one, is treated as horizontal here;
  // validateWBStencil reports the bad name.
  const bool vertical = pool->name == "swimlane-v";
  const char* across = vertical ? "x" : "y";
  const char* along = vertical ? "y" : "x";
  // The surplus coordinate is reported, but the slot is still returned, so the element also takes
  // part in the overlap check.
  if (wbHas(o, across)) {
    add("元素 #%d 同时给了 lane 和 %s：带 lane 的元素会自动在道内居中，只需给沿道方向的 %s，请删掉 %s"
        "（想自己摆放就不要用 lane，改成整张画布的绝对坐标）",
        v.index, across, along, across);
  }
  // The cast cannot overflow: the value is whole, not negative and below an int.
  return wbSlot{pool, static_cast<int>(lane.value)};
}

// True when both ends are bound to known rectangles, ellipses or diamonds, in which case x, y and
// points may be left out. It stays silent on a bad end, because validateWBBinding reports that. An
// end bound to a text or a stencil does not qualify, so such an arrow needs its own geometry.
bool WbCheck::wbArrowRoutesItself(const wbView& v) const {
  if (v.type != "arrow") return false;
  for (std::string_view end : {"start", "end"}) {
    const ojson* e = wbMember(*v.obj, end);
    if (e == nullptr || !e->is_object()) return false;
    const ojson* id = wbMember(*e, "id");
    if (id == nullptr || !id->is_string()) return false;
    auto it = ids.find(id->get_ref<const std::string&>());
    if (it == ids.end()) return false;
    auto type = typeOf.find(it->second);
    if (type == typeOf.end() || !wbIsShape(type->second)) return false;
  }
  return true;
}

// Being placed in a lane or routing itself lifts the demand for x and y, but values that are given
// still have to be in range.
void WbCheck::validateWBGeometry(const wbView& v, bool placed) {
  const ojson& o = *v.obj;
  const bool routed = wbArrowRoutesItself(v);
  coordinate(v.index, o, "x", !placed && !routed);
  coordinate(v.index, o, "y", !placed && !routed);
  for (std::string_view key : {"width", "height"}) {
    wbNumber n = wbNum(o, key);
    if (n.present) {
      // Zero is excluded and the upper limit included, so 20000 passes.
      if (!n.number || !(n.value > 0 && n.value <= kWbMaxSize)) {
        add("元素 #%d 的 %s 必须是 0 到 %d 之间的正数", v.index, key, kWbMaxSize);
      }
    } else if (wbIsShape(v.type)) {
      add("元素 #%d（%s）缺少 %s", v.index, v.type, key);
    }
  }
  if (v.type != "arrow" && v.type != "line") return;
  const ojson* points = wbMember(o, "points");
  if (points == nullptr) {
    if (!routed) add("元素 #%d（%s）缺少 points", v.index, v.type);
    return;
  }
  // Tests nesting and number types, not the length of each point. The loop below depends on it,
  // since get<double> throws on a value that is no number; [1,2,3] passes here and is reported
  // there with its position.
  const bool shaped = points->is_array() && std::all_of(points->begin(), points->end(), [](const ojson& p) {
                        return p.is_array() && std::all_of(p.begin(), p.end(), [](const ojson& c) { return c.is_number(); });
                      });
  if (!shaped) {
    add("元素 #%d 的 points 必须是 [[x,y], …] 形状", v.index);
    return;
  }
  // A wrong count does not return, so the points that are there are still checked one by one.
  if (points->size() < 2) {
    add("元素 #%d 的 points 至少要有两个点", v.index);
  } else if (points->size() > kWbMaxPoints) {
    add("元素 #%d 的 points 过多（%d 个，上限 %d）", v.index, points->size(), kWbMaxPoints);
  }
  for (size_t i = 0; i < points->size(); ++i) {
    const ojson& p = (*points)[i];
    if (p.size() != 2) {
      add("元素 #%d 的 points[%d] 必须是 [x, y]", v.index, i);
      continue;
    }
    for (const ojson& c : p) {
      if (!(std::fabs(c.get<double>()) <= kWbMaxCoord)) add("元素 #%d 的 points[%d] 超出 ±%g 范围", v.index, i, kWbMaxCoord);
    }
  }
}

// Returns the characters this element adds to the drawing's total. Text that is too long is
// reported on its own and adds nothing, so one oversized string does not also set off the total
// limit.
size_t WbCheck::validateWBText(const wbView& v) {
  const ojson& o = *v.obj;
  size_t count = 0;
  if (v.type == "text") {
    const ojson* text = wbMember(o, "text");
    if (text == nullptr) {
      add("元素 #%d（text）缺少 text", v.index);
      return 0;
    }
    if (!text->is_string() || wbBlank(text->get_ref<const std::string&>())) {
      add("元素 #%d 的 text 必须是非空字符串", v.index);
      return 0;
    }
    // Counts characters, not bytes: 字 takes three bytes in UTF-8 but counts once.
    const size_t n = utf8::RuneCount(text->get_ref<const std::string&>());
    if (n > kWbMaxText) {
      add("元素 #%d 的文字过长（%d 字，上限 %d）", v.index, n, kWbMaxText);
    } else {
      count = n;
    }
  }
  if (const ojson* label = wbMember(o, "label")) {
    // The members are looked up only in an object; the null results for another type are covered
    // by the first condition below.
    const ojson* text = label->is_object() ? wbMember(*label, "text") : nullptr;
    const ojson* size = label->is_object() ? wbMember(*label, "fontSize") : nullptr;
    if (!label->is_object() || (text != nullptr && !text->is_string()) || (size != nullptr && !size->is_number())) {
      add("元素 #%d 的 label 必须是 {text, fontSize?} 对象", v.index);
    } else if (text == nullptr || wbBlank(text->get_ref<const std::string&>())) {
      add("元素 #%d 的 label.text 不能为空", v.index);
    } else if (size_t n = utf8::RuneCount(text->get_ref<const std::string&>()); n > kWbMaxText) {
      add("元素 #%d 的 label 过长（%d 字，上限 %d）", v.index, n, kWbMaxText);
    } else {
      count += n;
    }
  }
  // Both ends are included: 8 and 96 pass, 7 does not.
  if (wbNumber f = wbNum(o, "fontSize"); f.present && !(f.number && f.value >= 8 && f.value <= 96)) {
    add("元素 #%d 的 fontSize 必须在 8 到 96 之间", v.index);
  }
  return count;
}

// An arrow may leave out either end; an end that is given must name an id of this batch.
void WbCheck::validateWBBinding(const wbView& v) {
  if (v.type != "arrow") return;
  for (std::string_view end : {"start", "end"}) {
    const ojson* e = wbMember(*v.obj, end);
    if (e == nullptr) continue;
    const ojson* id = e->is_object() ? wbMember(*e, "id") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      add("元素 #%d 的 %s 必须是 {\"id\": \"目标元素的 id\"}", v.index, end);
      continue;
    }
    // A stencil's own id is in the map and so is a valid target, while an id such as
    // pool-lane0-body is not there unless an element carries it.
    if (!ids.count(id->get_ref<const std::string&>())) {
      add("元素 #%d 的 %s.id=%q 在本批元素里找不到（模板件 stencil 的内部格子不能作为绑定目标，改用 points 画线）", v.index, end,
          id->get_ref<const std::string&>());
    }
  }
}

void WbCheck::validateWBStencil(const wbView& v) {
  const ojson& o = *v.obj;
  static const std::set<std::string_view> names = {"swimlane-h", "swimlane-v"};
  if (const ojson* name = wbMember(o, "name"); name == nullptr) {
    add("元素 #%d（stencil）缺少 name，可选: %s", v.index, wbSortedKeys(names));
  } else if (!name->is_string() || !names.count(name->get_ref<const std::string&>())) {
    add("元素 #%d 的 stencil name=%q 不存在，只能用: %s", v.index,
        name->is_string() ? name->get_ref<const std::string&>() : std::string(), wbSortedKeys(names));
  }
  // The tests go from type to count to single names and stop at the first level that fails, so 13
  // lanes with one blank name give just the count message.
  if (const ojson* lanes = wbMember(o, "lanes"); lanes == nullptr) {
    add("元素 #%d（stencil）缺少 lanes（每条道的名字）", v.index);
  } else if (!lanes->is_array() ||
             !std::all_of(lanes->begin(), lanes->end(), [](const ojson& x) { return x.is_string(); })) {
    add("元素 #%d 的 lanes 必须是字符串数组", v.index);
  } else if (lanes->empty() || lanes->size() > kWbMaxLanes) {
    add("元素 #%d 的 lanes 要有 %d–%d 项，当前 %d 项", v.index, 1, kWbMaxLanes, lanes->size());
  } else {
    for (size_t i = 0; i < lanes->size(); ++i) {
      const std::string& lane = (*lanes)[i].get_ref<const std::string&>();
      if (wbBlank(lane)) {
        add("元素 #%d 的 lanes[%d] 不能为空", v.index, i);
      } else if (utf8::RuneCount(lane) > kWbMaxLaneName) {
        add("元素 #%d 的 lanes[%d] 过长（上限 %d 字）", v.index, i, kWbMaxLaneName);
      }
    }
  }
  // An empty title passes; only the type and the length are restricted.
  if (const ojson* title = wbMember(o, "title");
      title != nullptr && !(title->is_string() && utf8::RuneCount(title->get_ref<const std::string&>()) <= kWbMaxText)) {
    add("元素 #%d 的 title 必须是字符串且不超过 %d 字", v.index, kWbMaxText);
  }
  coordinate(v.index, o, "x", false);
  coordinate(v.index, o, "y", false);
  if (wbNumber n = wbNum(o, "laneLength"); n.present && !(n.number && n.value > 0 && n.value <= kWbMaxSize)) {
    add("元素 #%d 的 laneLength 必须是 0 到 %d 之间的正数", v.index, kWbMaxSize);
  }
}

// Groups the placed shapes by lane, sorts each group along the lane and sweeps it once for
// overlaps. Positions across the lane play no part.
void WbCheck::validateWBLaneContents(const std::vector<std::pair<const wbView*, wbSlot>>& placed) {
  struct Span {
    const wbView* view;
    double start, end;
  };
  struct Lane {
    const wbPool* pool;
    int lane;
    std::vector<Span> spans;
  };
  std::vector<Lane> lanes;  // in the order of their first span
  for (const auto& entry : placed) {
    const wbView* v = entry.first;
    const wbSlot slot = entry.second;
    // A text in a lane is reported whatever its position, and is then kept out of the overlap
    // check.
    if (v->type == "text") {
      add("元素 #%d 是放进道内的独立 text：泳道每条道的名字已经由 stencil 画在道头，不必再写一遍；"
          "图形里的字请用那个图形的 label，连线上的字请用那根 arrow 的 label，这样字会跟着图形和连线一起走。"
          "道内不要放游离的 text",
          v->index);
      continue;
    }
    // Arrows and lines are left out, so a connector running past shapes in its lane is no overlap.
    if (!wbIsShape(v->type)) continue;
    const bool vertical = slot.pool->name == "swimlane-v";
    wbNumber at = wbNum(*v->obj, vertical ? "y" : "x");
    wbNumber size = wbNum(*v->obj, vertical ? "height" : "width");
    // Skips shapes without a usable extent; validateWBGeometry has already reported them. A
    // missing coordinate is allowed and starts the span at 0.
    if ((at.present && !at.number) || !size.number || !(size.value > 0)) continue;
    auto lane = std::find_if(lanes.begin(), lanes.end(),
                             [&](const Lane& l) { return l.pool == slot.pool && l.lane == slot.lane; });
    // insert may move the storage, so the iterator has to be taken from its result.
    if (lane == lanes.end()) lane = lanes.insert(lanes.end(), Lane{slot.pool, slot.lane, {}});
    lane->spans.push_back({v, at.value, at.value + size.value});
  }
  for (Lane& lane : lanes) {
    // Stable, so shapes with the same start keep their list order and the messages stay
    // predictable.
    std::stable_sort(lane.spans.begin(), lane.spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    const char* axis = lane.pool->name == "swimlane-v" ? "y" : "x";
    // The span that reaches furthest so far, not simply the previous one. With 0–300, 50–100 and
    // 150–200, comparing neighbours would miss that the third lies under the first. A lane is
    // created together with its first span, so front() exists.
    const Span* ref = &lane.spans.front();
    for (size_t i = 1; i < lane.spans.size(); ++i) {
      const Span& s = lane.spans[i];
      // Strict, so spans that merely touch, such as 0–100 and 100–200, are accepted.
      if (s.start < ref->end) {
        add("元素 %s 和 %s 都摆在第 %d 条道的同一段上（沿道方向 %s：%.0f–%.0f 与 %.0f–%.0f 重叠），"
            "画出来会叠在一起、两个图形的文字挤成一团。请沿道方向依次排开，相邻两个图形之间至少留 60px；"
            "分支的终点若和判断节点同在一条道，请把它放在判断节点后面而不是同一位置",
            wbElementName(ref->view->index, *ref->view->obj), wbElementName(s.view->index, *s.view->obj), lane.lane, axis,
            ref->start, ref->end, s.start, s.end);
      }
      if (s.end > ref->end) ref = &s;
    }
  }
}

// The stencil has a closed list of its own; other types get the common members plus those of their
// row.
std::vector<std::string> wbAllowedFields(std::string_view type) {
  if (type == "stencil") return {wbStencilFields.begin(), wbStencilFields.end()};
  std::vector<std::string> out(wbCommonFields.begin(), wbCommonFields.end());
  for (const WbTypeFieldsRow& row : wbTypeFields) {
    if (row.type == type) out.insert(out.end(), row.extra.begin(), row.extra.end());
  }
  return out;
}

}  // namespace

// A value that is no array is answered like an empty one. An empty or oversized list returns at
// once with a single message, before its elements are looked at.
std::vector<std::string> validateWhiteboardElements(const ojson& elements) {
  const size_t count = elements.is_array() ? elements.size() : 0;
  if (count == 0) return {"elements 为空，至少要有一个元素"};
  if (count > kWbMaxElements) {
    return {Sprintf("元素过多（%d 个，上限 %d），请精简图的内容或拆成多张白板", count, kWbMaxElements)};
  }
  WbCheck c;
  c.views.reserve(count);
  // First pass: types and ids.
  for (size_t i = 0; i < count; ++i) {
    const ojson& el = elements[i];
    const int index = static_cast<int>(i);
    if (!el.is_object()) {
      c.add("元素 #%d 不是一个对象: 收到的是 %s", index, el.type_name());
      continue;
    }
    const ojson* type = wbMember(el, "type");
    if (type == nullptr || !type->is_string()) {
      c.add("元素 #%d 缺少 type", index);
      continue;
    }
    const std::string& t = type->get_ref<const std::string&>();
    // A dropped element also leaves its id unregistered, so an arrow bound to it gets a message as
    // well.
    if (std::find(wbElementTypes.begin(), wbElementTypes.end(), t) == wbElementTypes.end()) {
      c.add("元素 #%d 的 type=%q 不受支持，只能用: %s", index, t, wbSortedKeys(wbElementTypes));
      continue;
    }
    // Stored before the id is checked, so an element with a bad or repeated id still goes through
    // the second pass.
    c.views.push_back({index, t, &el});
    c.typeOf[index] = t;
    const ojson* id = wbMember(el, "id");
    if (t == "stencil") {
      const ojson* lanes = wbMember(el, "lanes");
      const ojson* name = wbMember(el, "name");
      // A malformed array is not reported here but by validateWBStencil in the second pass; until
      // then it counts as 0 lanes.
      const bool lanesOk = lanes != nullptr && lanes->is_array() &&
                           std::all_of(lanes->begin(), lanes->end(), [](const ojson& x) { return x.is_string(); });
      c.pools.push_back({index, lanesOk ? static_cast<int>(lanes->size()) : 0,
                         name != nullptr && name->is_string() ? name->get<std::string>() : std::string()});
      if (id != nullptr && id->is_string() && !wbBlank(id->get_ref<const std::string&>())) {
        c.stencilIds.emplace(id->get<std::string>(), c.pools.size() - 1);
      }
    }
    if (id == nullptr) continue;
    if (!id->is_string() || wbBlank(id->get_ref<const std::string&>())) {
      c.add("元素 #%d 的 id 必须是非空字符串", index);
      continue;
    }
    // emplace leaves an existing entry alone, so the message can name the earlier holder and
    // bindings keep resolving to it.
    auto [it, fresh] = c.ids.emplace(id->get<std::string>(), index);
    if (!fresh) c.add("元素 #%d 的 id=%q 与元素 #%d 重复", index, id->get_ref<const std::string&>(), it->second);
  }
  // Second pass: members, geometry, text and bindings.
  size_t total = 0;
  std::vector<std::pair<const wbView*, wbSlot>> placed;
  // Must iterate by reference: placed keeps the address of v, and the address of a copy would
  // dangle after the step.
  for (const wbView& v : c.views) {
    const std::vector<std::string> allowed = wbAllowedFields(v.type);
    for (auto it = v.obj->begin(); it != v.obj->end(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
        c.add("元素 #%d（%s）有未知字段 %q，该类型只接受: %s", v.index, v.type, it.key(), wbSortedKeys(allowed));
      }
    }
    // Stencils skip the checks below, so their titles and lane names do not count towards the text
    // total.
    if (v.type == "stencil") {
      c.validateWBStencil(v);
      continue;
    }
    c.validateWBCommon(v);
    // Has to run before the geometry check, which needs to know whether the element got a slot.
    std::optional<wbSlot> slot = c.validateWBLane(v);
    if (slot) placed.emplace_back(&v, *slot);
    c.validateWBGeometry(v, slot.has_value());
    total += c.validateWBText(v);
    c.validateWBBinding(v);
  }
  c.validateWBLaneContents(placed);
  if (total > kWbMaxTotalText) c.add("画布上的文字合计 %d 字，超过上限 %d", total, kWbMaxTotalText);
  // A member is not moved implicitly on return; without std::move the messages would be copied.
  return std::move(c.problems);
}

}  // namespace qel
