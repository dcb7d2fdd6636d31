// Pages, resources, fonts by resource name, and the outline.
#include <set>

#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

// Page trees, "Parent" chains and outlines deeper than this are damaged.
constexpr int kMaxTreeDepth = 256;
constexpr size_t kMaxOutlineItems = 100000;

// The object number a raw element refers to, or 0 for a direct object.
uint32_t refOf(const object* o) {
  const objptr* p = o ? o->get<objptr>() : nullptr;
  return p ? p->id : 0;
}

}  // namespace

int64_t Reader::NumPage() const {
  Value count = Trailer().Key("Root").Key("Pages").Key("Count");
  return count.Kind() == Integer ? count.Int64() : 0;
}

pdf::Page Reader::Page(int64_t num) const {
  int64_t k = num - 1;
  Value node = Trailer().Key("Root").Key("Pages");
  std::set<uint32_t> visited;
  int direct = 0;
  for (;;) {
    if (node.Key("Type").Name() != "Pages") return pdf::Page{};
    if (node.Key("Count").Int64() < k) return pdf::Page{};
    Value kids = node.Key("Kids");
    const auto* raw = kids.raw().get<std::shared_ptr<array>>();
    bool entered = false;
    for (int64_t i = 0; i < kids.Len(); ++i) {
      Value kid = kids.Index(i);
      std::string type = kid.Key("Type").Name();
      if (type == "Pages") {
        int64_t c = kid.Key("Count").Int64();
        if (k < c) {
          // A tree that leads back to a node already entered ends here.
          uint32_t ref = refOf(&(**raw)[static_cast<size_t>(i)]);
          if (ref != 0 ? !visited.insert(ref).second : ++direct > kMaxTreeDepth) return pdf::Page{};
          node = kid;
          entered = true;
          break;
        }
        k -= c;
      } else if (type == "Page") {
        if (k == 0) return pdf::Page{kid};
        --k;
      }
    }
    if (!entered) return pdf::Page{};
  }
}

Value Page::findInherited(std::string_view key) const {
  Value node = V;
  for (int depth = 0; depth < kMaxTreeDepth && !node.IsNull(); ++depth) {
    Value v = node.Key(key);
    if (!v.IsNull()) return v;
    node = node.Key("Parent");
  }
  return Value();
}

Value Page::Resources() const { return findInherited("Resources"); }

std::vector<std::string> Page::Fonts() const {
  return Resources().Key("Font").Keys().value_or(std::vector<std::string>{});
}

pdf::Font Page::Font(std::string_view name) const { return pdf::Font{Resources().Key("Font").Key(name), {}}; }

namespace {

pdf::Outline buildOutline(const Value& v, std::set<uint32_t>& visited, int depth, size_t& items) {
  pdf::Outline out;
  out.Title = v.Key("Title").Text();
  if (depth >= kMaxTreeDepth) return out;
  uint32_t ref = refOf(v.rawKey("First"));
  Value item = v.Key("First");
  while (item.Kind() == Dict && items < kMaxOutlineItems) {
    if (ref != 0 && !visited.insert(ref).second) break;
    ++items;
    out.Child.push_back(buildOutline(item, visited, depth + 1, items));
    ref = refOf(item.rawKey("Next"));
    item = item.Key("Next");
  }
  return out;
}

}  // namespace

pdf::Outline Reader::Outline() const {
  std::set<uint32_t> visited;
  size_t items = 0;
  return buildOutline(Trailer().Key("Root").Key("Outlines"), visited, 0, items);
}

}  // namespace qel::pdf
