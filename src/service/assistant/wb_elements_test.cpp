// The check of a model-drawn element list: one row per family of problem,
// and a list with many faults answered in one go, in reading order.
#include "service/assistant/wb_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace qel {
namespace {

using ojson = nlohmann::ordered_json;
using WbProblems = std::vector<std::string>;

// Takes JSON text so that the rows can hold values of the wrong type. parse throws on malformed
// text, so a typo in a row shows up as an exception and not as a wrong list of problems.
WbProblems WbCheckList(const std::string& elements) { return validateWhiteboardElements(ojson::parse(elements)); }

// The rectangle has a fixed y of 0 and height of 60, so it is valid on its own when the width is
// in range. The extra text is pasted in behind the height and must therefore start with a comma,
// as in ,"id":"a". As y is always given, this helper does not suit a shape that is meant to sit
// correctly in a horizontal lane.
std::string WbRect(int x, int width = 100, const std::string& extra = "") {
  return R"({"type":"rectangle","x":)" + std::to_string(x) + R"(,"y":0,"width":)" + std::to_string(width) +
         R"(,"height":60)" + extra + "}";
}

// Repeats the same element n times. The element should carry no id, or each copy after the first
// would add a duplicate message to the result.
std::string WbList(int n, const std::string& element) {
  std::string out = "[";
  // The comma goes before each copy but the first, because JSON allows no leading or trailing
  // comma; n = 0 gives a plain empty array.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// A horizontal pool with two lanes, then the given elements.
std::string WbInPool(const std::string& elements) {
  // The stencil comes first and takes number 0, so the given elements count from #1 in the
  // expected messages. It is the sole pool, which lets them use lane without naming a stencil, and
  // its two lanes make 0 and 1 the valid numbers. The elements are pasted in as they are, so
  // several of them need commas between them.
  return R"([{"type":"stencil","id":"pool","name":"swimlane-h","lanes":["销售","财务"]},)" + elements + "]";
}

// Builds the full overlap message, with the lane number 0 and the axis x fixed, so it fits only
// the first lane of a horizontal pool. The names must be written as the check prints them, with
// the id in brackets when there is one. The spans hold both ranges, as in 0–120 与 100–200, the one
// that starts earlier in front.
std::string WbOverlap(const std::string& a, const std::string& b, const std::string& spans) {
  return "元素 " + a + " 和 " + b + " 都摆在第 0 条道的同一段上（沿道方向 x：" + spans +
         " 重叠），画出来会叠在一起、两个图形的文字挤成一团。请沿道方向依次排开，相邻两个图形之间至少留 60px；"
         "分支的终点若和判断节点同在一条道，请把它放在判断节点后面而不是同一位置";
}

// Each row compares the whole list of messages, so a surplus message or a changed order fails as
// well as a missing one. In the row with one long span, the shapes #1 to #3 cover 150–200, 0–300
// and 50–100. Sorted by start they are #2, #3, #1, and #2 reaches furthest throughout, so both
// others are reported against it. Shape #4 has the same span as #3 but sits in lane 1 and stays
// silent.
TEST(WbElementsTest, ProblemFamilies) {
  // A label of exactly 500 characters, the most a single label may have. The character takes three
  // bytes in UTF-8, so a check that counted bytes would see 1500 and refuse it. Used 40 times it
  // gives 20000 characters, which is just allowed; the 41st copy brings 20500 and sets off the
  // total message.
  const std::string label500 = R"(,"label":{"text":")" + [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "字";
    return s;
  }() + R"("})";
  // A failed placement has a second effect that the rows must account for. The element asking for
  // lane 2 of two gives no y, so it is also told that y is missing, since without a slot it counts
  // as freely placed. The rectangles in the row of lane faults come with both coordinates and get
  // one message each.
  struct Case {
    const char* name;
    // The numbers in the expected messages are positions in this array and start at 0; stencils
    // and refused elements count too.
    std::string elements;
    // An empty list means the drawing must be accepted. Such rows mark the allowed side of a
    // limit, such as 200 elements or two spans that touch at 100.
    WbProblems want;
  } cases[] = {
      {"empty", "[]", {"elements 为空，至少要有一个元素"}},
      {"200 elements", WbList(200, WbRect(0)), {}},
      {"201 elements", WbList(201, R"({"type":"image"})"), {"元素过多（201 个，上限 200），请精简图的内容或拆成多张白板"}},
      {"not an object", R"([3])", {"元素 #0 不是一个对象: 收到的是 number"}},
      {"no type", R"([{"x":1},{"type":7}])", {"元素 #0 缺少 type", "元素 #1 缺少 type"}},
      {"image and frame",
       R"([{"type":"image"},{"type":"frame"}])",
       {"元素 #0 的 type=\"image\" 不受支持，只能用: arrow / diamond / ellipse / line / rectangle / stencil / text",
        "元素 #1 的 type=\"frame\" 不受支持，只能用: arrow / diamond / ellipse / line / rectangle / stencil / text"}},
      {"duplicate id",
       "[" + WbRect(0, 100, R"(,"id":"a")") + "," + WbRect(200, 100, R"(,"id":"a")") + "," + WbRect(400, 100, R"(,"id":" ")") + "]",
       {"元素 #1 的 id=\"a\" 与元素 #0 重复", "元素 #2 的 id 必须是非空字符串"}},
      {"angle on a rectangle",
       "[" + WbRect(0, 100, R"(,"angle":1)") + "]",
       {"元素 #0（rectangle）有未知字段 \"angle\"，该类型只接受: backgroundColor / fillStyle / groupIds / height / id / "
        "label / lane / roundness / stencil / strokeColor / strokeStyle / strokeWidth / type / width / x / y"}},
      {"fontSize on an ellipse and on a text",
       R"([{"type":"ellipse","x":0,"y":0,"width":9,"height":9,"fontSize":20},{"type":"text","x":0,"y":0,"text":"hi","fontSize":20}])",
       {"元素 #0（ellipse）有未知字段 \"fontSize\"，该类型只接受: backgroundColor / fillStyle / groupIds / height / id / "
        "label / lane / roundness / stencil / strokeColor / strokeStyle / strokeWidth / type / width / x / y"}},
      {"start and end on a line, not on an arrow",
       "[" + WbRect(0, 100, R"(,"id":"a")") + "," + WbRect(300, 100, R"(,"id":"b")") +
           R"(,{"type":"arrow","x":0,"y":0,"points":[[0,0],[5,5]],"start":{"id":"a"},"end":{"id":"b"}})"
           R"(,{"type":"line","x":0,"y":0,"points":[[0,0],[5,5]],"start":{"id":"a"},"end":{"id":"b"}}])",
       {"元素 #3（line）有未知字段 \"start\"，该类型只接受: backgroundColor / fillStyle / groupIds / height / id / label / "
        "lane / points / roundness / stencil / strokeColor / strokeStyle / strokeWidth / type / width / x / y",
        "元素 #3（line）有未知字段 \"end\"，该类型只接受: backgroundColor / fillStyle / groupIds / height / id / label / "
        "lane / points / roundness / stencil / strokeColor / strokeStyle / strokeWidth / type / width / x / y"}},
      {"lane with only x", WbInPool(R"({"type":"rectangle","id":"r","lane":0,"x":0,"width":100,"height":60})"), {}},
      {"lane with y too",
       WbInPool(R"({"type":"rectangle","id":"r","lane":0,"x":0,"y":5,"width":100,"height":60})"),
       {"元素 #1 同时给了 lane 和 y：带 lane 的元素会自动在道内居中，只需给沿道方向的 x，请删掉 y"
        "（想自己摆放就不要用 lane，改成整张画布的绝对坐标）"}},
      {"lane 2 of two",
       WbInPool(R"({"type":"rectangle","id":"r","lane":2,"x":0,"width":100,"height":60})"),
       {"元素 #1 的 lane=2 超出范围，元素 #0 的泳道只有 2 条（编号 0 到 1）", "元素 #1 缺少 y"}},  // not placed
      {"lane faults",
       "[" + WbRect(0, 100, R"(,"lane":0)") + "," + WbRect(200, 100, R"(,"lane":1.5,"stencil":"p")") + "," +
           WbRect(400, 100, R"(,"stencil":"p")") + "," + WbRect(600, 100, R"(,"lane":0,"stencil":"nope")") + "]",
       {"元素 #0 用了 lane，但本批次没有 stencil 泳道可以摆进去", "元素 #1 的 lane 必须是从 0 开始的整数（第一条道是 0）",
        "元素 #2 指定了 stencil 却没有 lane，摆不进任何一条道",
        "元素 #3 的 stencil=\"nope\" 在本批次里找不到对应的 stencil 元素"}},
      {"two stencils, no choice",
       R"([{"type":"stencil","name":"swimlane-h","lanes":["a"]},{"type":"stencil","name":"swimlane-v","lanes":["b"]},)"
       R"({"type":"rectangle","lane":0,"x":0,"width":10,"height":10}])",
       {"元素 #2 用了 lane，但本批次有 2 个 stencil，请用 stencil 字段指明是哪一个（填它的 id）", "元素 #2 缺少 y"}},
      {"touching spans",
       WbInPool(R"({"type":"rectangle","lane":0,"x":0,"width":100,"height":60},)"
              R"({"type":"rectangle","lane":0,"x":100,"width":100,"height":60})"),
       {}},
      {"0-120 and 100-200",
       WbInPool(R"({"type":"rectangle","id":"a","lane":0,"x":0,"width":120,"height":60},)"
              R"({"type":"rectangle","lane":0,"x":100,"width":100,"height":60})"),
       {WbOverlap("#1（id=\"a\"）", "#2", "0–120 与 100–200")}},
      {"one long span under two short ones",
       WbInPool(R"({"type":"rectangle","lane":0,"x":150,"width":50,"height":60},)"
              R"({"type":"rectangle","lane":0,"x":0,"width":300,"height":60},)"
              R"({"type":"rectangle","lane":0,"x":50,"width":50,"height":60},)"
              R"({"type":"rectangle","lane":1,"x":50,"width":50,"height":60})"),
       {WbOverlap("#2", "#3", "0–300 与 50–100"), WbOverlap("#2", "#1", "0–300 与 150–200")}},
      {"text in a lane",
       WbInPool(R"({"type":"text","lane":0,"x":0,"text":"销售"})"),
       {"元素 #1 是放进道内的独立 text：泳道每条道的名字已经由 stencil 画在道头，不必再写一遍；"
        "图形里的字请用那个图形的 label，连线上的字请用那根 arrow 的 label，这样字会跟着图形和连线一起走。道内不要放游离的 text"}},
      {"arrow bound to two rectangles routes itself",
       "[" + WbRect(0, 100, R"(,"id":"a")") + "," + WbRect(300, 100, R"(,"id":"b")") +
           R"(,{"type":"arrow","start":{"id":"a"},"end":{"id":"b"},"label":{"text":"是"}}])",
       {}},
      {"arrow bound to a text needs its geometry",
       "[" + WbRect(0, 100, R"(,"id":"a")") + R"(,{"type":"text","id":"t","x":0,"y":200,"text":"终点"})" +
           R"(,{"type":"arrow","start":{"id":"a"},"end":{"id":"t"}}])",
       {"元素 #2 缺少 x", "元素 #2 缺少 y", "元素 #2（arrow）缺少 points"}},
      {"end bound to a stencil, bad bindings",
       R"([{"type":"stencil","id":"pool","name":"swimlane-v","lanes":["a"]},)"
       R"({"type":"arrow","x":0,"y":0,"points":[[0,0],[9,9]],"end":{"id":"pool"}},)"
       R"({"type":"arrow","x":0,"y":0,"points":[[0,0],[9,9]],"start":"pool","end":{"id":"pool-lane0-body"}}])",
       {"元素 #2 的 start 必须是 {\"id\": \"目标元素的 id\"}",
        "元素 #2 的 end.id=\"pool-lane0-body\" 在本批元素里找不到（模板件 stencil 的内部格子不能作为绑定目标，改用 points 画线）"}},
      {"colours and styles",
       "[" + WbRect(0, 100, R"(,"strokeColor":"transparent","backgroundColor":"#12345","fillStyle":"zigzag")") + "," +
           WbRect(200, 100, R"(,"strokeColor":"#AbC","backgroundColor":"#a1B2c3","strokeStyle":"wavy","strokeWidth":3,"groupIds":[1])") + "]",
       {"元素 #0 的 backgroundColor 必须是 #rgb / #rrggbb / transparent", "元素 #0 的 fillStyle 只能是: cross-hatch / hachure / solid",
        "元素 #1 的 strokeStyle 只能是: dashed / dotted / solid", "元素 #1 的 strokeWidth 只能是 1 / 2 / 4",
        "元素 #1 的 groupIds 必须是字符串数组"}},
      {"geometry",
       R"([{"type":"rectangle","x":100001,"y":"0","width":0},)"
       R"({"type":"line","x":0,"y":0,"points":[[0,0]]},)"
       R"({"type":"arrow","x":0,"y":0,"points":[[0,0],[1,2,3],[0,200000]]},)"
       R"({"type":"arrow","x":0,"y":0,"points":[["a"]]}])",
       {"元素 #0 的 x 必须是 ±100000 以内的数字", "元素 #0 的 y 必须是 ±100000 以内的数字",
        "元素 #0 的 width 必须是 0 到 20000 之间的正数", "元素 #0（rectangle）缺少 height", "元素 #1 的 points 至少要有两个点",
        "元素 #2 的 points[1] 必须是 [x, y]", "元素 #2 的 points[2] 超出 ±100000 范围", "元素 #3 的 points 必须是 [[x,y], …] 形状"}},
      {"texts",
       R"([{"type":"text","x":0,"y":0},{"type":"text","x":0,"y":0,"text":" "},{"type":"text","x":0,"y":0,"text":"a","fontSize":7},)"
       R"({"type":"rectangle","x":0,"y":0,"width":9,"height":9,"label":"a"},)"
       R"({"type":"rectangle","x":0,"y":0,"width":9,"height":9,"label":{"text":""}}])",
       {"元素 #0（text）缺少 text", "元素 #1 的 text 必须是非空字符串", "元素 #2 的 fontSize 必须在 8 到 96 之间",
        "元素 #3 的 label 必须是 {text, fontSize?} 对象", "元素 #4 的 label.text 不能为空"}},
      {"13 lanes",
       R"([{"type":"stencil","name":"swimlane-h","lanes":["1","2","3","4","5","6","7","8","9","10","11","12",""]}])",
       {"元素 #0 的 lanes 要有 1–12 项，当前 13 项"}},
      {"stencil faults",
       R"([{"type":"stencil","x":"a","laneLength":0,"title":5,"label":"x"},)"
       R"({"type":"stencil","name":"swimlane-z","lanes":["","一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"]}])",
       {"元素 #0（stencil）有未知字段 \"label\"，该类型只接受: groupIds / id / laneLength / lanes / name / title / type / x / y",
        "元素 #0（stencil）缺少 name，可选: swimlane-h / swimlane-v", "元素 #0（stencil）缺少 lanes（每条道的名字）",
        "元素 #0 的 title 必须是字符串且不超过 500 字", "元素 #0 的 x 必须是 ±100000 以内的数字",
        "元素 #0 的 laneLength 必须是 0 到 20000 之间的正数", "元素 #1 的 stencil name=\"swimlane-z\" 不存在，只能用: swimlane-h / swimlane-v",
        "元素 #1 的 lanes[0] 不能为空", "元素 #1 的 lanes[1] 过长（上限 40 字）"}},
      {"40 labels of 500 characters", WbList(40, WbRect(0, 100, label500)), {}},
      {"41 labels of 500 characters", WbList(41, WbRect(0, 100, label500)), {"画布上的文字合计 20500 字，超过上限 20000"}},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // EXPECT_EQ does not stop the test, so the remaining rows still run after a failure.
    EXPECT_EQ(WbCheckList(c.elements), c.want);
  }
}

// Every fault of a list in one answer: first-pass problems in element
// order, then each element's own checks, then the lanes, then the total.
TEST(WbElementsTest, ManyFaultsAnsweredOnceInOrder) {
  // One character over the limit for a label. The letters are ASCII, so bytes and characters
  // agree, and the message must say 501.
  std::string big;
  for (int i = 0; i < 501; ++i) big += "x";
  // Five elements whose faults touch one another. Both rectangles use lane 0 of a stencil that
  // only follows as #3, which works because pools are collected before lanes are resolved. That
  // stencil repeats the id of #0 and is still usable as a pool. The arrow's start finds rectangle
  // #0, the first holder of the id, but its end zz is unknown, so the arrow cannot route itself
  // and has to give x, y and points.
  const std::string list = R"([)"
                           R"({"type":"rectangle","id":"a","lane":0,"x":0,"width":100,"height":60,"label":{"text":")" +
                           big + R"("}},)"
                           R"({"type":"rectangle","id":"b","lane":0,"x":50,"y":3,"width":100,"height":60,"color":"red"},)"
                           R"({"type":"cloud"},)"
                           R"({"type":"stencil","id":"a","name":"swimlane-h","lanes":["道"]},)"
                           R"({"type":"arrow","start":{"id":"a"},"end":{"id":"zz"}}])";
  // The first two messages come from the first pass, which is why #2 and #3 stand ahead of #0.
  // Element #2 gets no further message, as its type was refused, yet the arrow behind it is still
  // called #4. The surplus y on #1 does not take it out of the lane, so its span 50–150 is
  // compared with 0–100 of #0 and reported last.
  EXPECT_EQ(WbCheckList(list),
            (WbProblems{
                "元素 #2 的 type=\"cloud\" 不受支持，只能用: arrow / diamond / ellipse / line / rectangle / stencil / text",
                "元素 #3 的 id=\"a\" 与元素 #0 重复",
                "元素 #0 的 label 过长（501 字，上限 500）",
                "元素 #1（rectangle）有未知字段 \"color\"，该类型只接受: backgroundColor / fillStyle / groupIds / height / id / "
                "label / lane / roundness / stencil / strokeColor / strokeStyle / strokeWidth / type / width / x / y",
                "元素 #1 同时给了 lane 和 y：带 lane 的元素会自动在道内居中，只需给沿道方向的 x，请删掉 y"
                "（想自己摆放就不要用 lane，改成整张画布的绝对坐标）",
                "元素 #4 缺少 x",
                "元素 #4 缺少 y",
                "元素 #4（arrow）缺少 points",
                "元素 #4 的 end.id=\"zz\" 在本批元素里找不到（模板件 stencil 的内部格子不能作为绑定目标，改用 points 画线）",
                "元素 #0（id=\"a\"） 和 #1（id=\"b\"） 都摆在第 0 条道的同一段上（沿道方向 x：0–100 与 50–150 重叠），画出来会叠在一起、"
                "两个图形的文字挤成一团。请沿道方向依次排开，相邻两个图形之间至少留 60px；分支的终点若和判断节点同在一条道，"
                "请把它放在判断节点后面而不是同一位置",
            }));
}

}  // namespace
}  // namespace qel
