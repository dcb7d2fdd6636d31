// Pages, resources, fonts by resource name, and the outline.
#include <algorithm>
#include <map>
#include <set>

#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

constexpr size_t kMaxOutlineItems = 100000;
// Times one page object may be listed by a page tree.
constexpr int kMaxPageRepeats = 8;

// The object number a raw element refers to, or 0 for a direct object.
uint32_t refOf(const object* o) {
  const objptr* p = o ? o->get<objptr>() : nullptr;
  return p ? p->id : 0;
}

}  // namespace

int64_t Reader::NumPage() const {
  Value count = Trailer().Key("Root").Key("Pages").Key("Count");
  if (count.Kind() != Integer) return 0;
  // A count past the pages the tree lists promises pages that are not there.
  return std::min<int64_t>(count.Int64(), static_cast<int64_t>(pageList().size()));
}

namespace {

// Appends the pages below a "Pages" node in tree order. A node entered
// once is not entered again (a tree that leads back into itself ends
// there); a leaf may appear more than once, up to kMaxPageRepeats times: a
// tree that names one page a million times would have it read and
// rendered as often. The walk keeps its own stack
// (a damaged tree may be any depth) and does not enter nodes deeper than
// kMaxTreeDepth.
void collectPages(const Value& root, std::set<uint32_t>& visited, std::vector<Value>& out) {
  std::map<uint32_t, int> listed;  // times each page object was listed
  struct Node {
    Value kids;
    int64_t next = 0;
  };
  std::vector<Node> path;
  path.push_back({root.Key("Kids")});
  while (!path.empty() && static_cast<int64_t>(out.size()) < kMaxPages) {
    Node& node = path.back();
    if (node.next >= node.kids.Len()) {
      path.pop_back();
      continue;
    }
    const int64_t i = node.next++;
    Value kid = node.kids.Index(i);
    const std::string type = kid.Key("Type").Name();
    if (type == "Pages") {
      const auto* raw = node.kids.raw().get<std::shared_ptr<array>>();
      const uint32_t ref = raw != nullptr ? refOf(&(**raw)[static_cast<size_t>(i)]) : 0;
      if (ref != 0 && !visited.insert(ref).second) continue;
      if (static_cast<int>(path.size()) > kMaxTreeDepth) continue;
      path.push_back({kid.Key("Kids")});  // `node` is not used after this
    } else if (type == "Page") {
      const auto* raw = node.kids.raw().get<std::shared_ptr<array>>();
      const uint32_t ref = raw != nullptr ? refOf(&(**raw)[static_cast<size_t>(i)]) : 0;
      if (ref != 0 && ++listed[ref] > kMaxPageRepeats) continue;
      out.push_back(kid);
    }
  }
}

}  // namespace

const std::vector<Value>& Reader::pageList() const {
  // Built once, so that reading every page costs one walk of the tree. A
  // fault met on the way leaves it to the next call.
  std::lock_guard<std::mutex> lock(pagesMu_);
  if (pagesBuilt_) return pages_;
  pages_.clear();
  Value root = Trailer().Key("Root").Key("Pages");
  if (root.Key("Type").Name() == "Pages") {
    std::set<uint32_t> visited;
    if (uint32_t ref = refOf(Trailer().Key("Root").rawKey("Pages")); ref != 0) visited.insert(ref);
    collectPages(root, visited, pages_);
  }
  pagesBuilt_ = true;
  return pages_;
}

pdf::Page Reader::Page(int64_t num) const {
  const std::vector<Value>& pages = pageList();
  if (num < 1 || num > static_cast<int64_t>(pages.size())) return pdf::Page{};
  return pdf::Page{pages[static_cast<size_t>(num - 1)]};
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
