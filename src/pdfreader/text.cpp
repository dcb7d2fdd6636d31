// A page's text by rows and columns of shown strings, and plain text in
// content order.
#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

// Each invalid byte becomes the replacement character, so the result can be longer than the input.
// A replacement character already present in the text also decodes to kRuneError, but with a
// length above 1, and is copied unchanged.
std::string validText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(std::string_view(s).substr(i), &len);
    if (r == utf8::kRuneError && len == 1) {
      utf8::AppendRune(out, r);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

std::map<std::string, Font> pageFonts(const Page& p) {
  std::map<std::string, Font> fonts;
  for (const std::string& n : p.Fonts()) fonts.emplace(n, p.Font(n));
  return fonts;
}

// Decoders of the fonts in a map, made once per name for one page.
struct encoders {
  // Held by reference, so the map must outlive this object; callers keep both as locals in the
  // same scope.
  const std::map<std::string, Font>& fonts;
  std::map<std::string, TextEncoding> made;
  TextEncoding get(const std::string& name) {
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    auto f = fonts.find(name);
    // A name without a font gets a default TextEncoding, which is cached like the others.
    TextEncoding e = f == fonts.end() ? TextEncoding{} : f->second.Encoder();
    made.emplace(name, e);
    return e;
  }
};

// The string operands of the text-showing operators, each passed to
// `show`; false for any other operator.
bool showStrings(const std::string& op, const std::vector<Value>& args,
                 const std::function<void(const std::string&)>& show) {
  if (op == "Tj" || op == "'") {
    if (args.size() != 1) Raise(op == "Tj" ? "bad Tj operator" : "bad ' operator");
    show(args[0].RawString());
  } else if (op == "\"") {
    if (args.size() != 3) Raise("bad \" operator");
    // The first two operands are spacing values, and only the third is text.
    show(args[2].RawString());
  } else if (op == "TJ") {
    if (args.empty()) Raise("bad TJ operator");
    const Value& a = args[0];
    for (int64_t i = 0; i < a.Len(); ++i) {
      Value x = a.Index(i);
      // Numbers between the strings adjust spacing and are skipped, so they add no blanks to the
      // text.
      if (x.Kind() == String) show(x.RawString());
    }
  } else {
    return false;
  }
  return true;
}

int64_t truncated(double v) {
  // Converting a double outside the int64_t range is undefined, so such values give 0. The negated
  // test catches NaN too. Otherwise the fraction is dropped towards zero: 700.9 gives 700 and -0.5
  // gives 0.
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

// Runs the page's content stream and calls `walk` for shown strings with the font decoder and
// position in force at that moment. A page without contents makes no calls. Malformed text
// operators raise Abort, which this method leaves to its caller.
void Page::walkTextBlocks(const walker& walk) const {
  Value contents = V.Key("Contents");
  if (V.IsNull() || contents.IsNull()) return;
  std::map<std::string, pdf::Font> fonts = pageFonts(*this);
  encoders encs{fonts, {}};
  TextEncoding enc;
  double tx = 0, ty = 0;
  double ctm[6] = {1, 0, 0, 1, 0, 0};
  std::vector<std::array<double, 6>> saved;
  std::vector<Value> args;
  // Takes the text position through the current matrix. With {2, 0, 0, 2, 10, 20}, the point (5,
  // 7) becomes (20, 34).
  auto at = [&](const std::string& s) {
    double x = tx * ctm[0] + ty * ctm[2] + ctm[4];
    double y = tx * ctm[1] + ty * ctm[3] + ctm[5];
    walk(enc, x, y, s);
  };
  Interpret(contents, [&](Stack& stk, const std::string& op) {
    // The operands are copied and the stack cleared before the operator is looked at, so an
    // ignored operator leaves nothing behind for the next one.
    args.assign(stk.stack.begin(), stk.stack.end());
    stk.stack.clear();
    if (op == "q") {
      // The limit bounds the memory a stream of repeated q operators can take; further ones are
      // ignored.
      if (saved.size() < static_cast<size_t>(kMaxSavedStates)) {
        saved.push_back({ctm[0], ctm[1], ctm[2], ctm[3], ctm[4], ctm[5]});
      }
    } else if (op == "Q") {
      // A Q without a saved state leaves the matrix as it is.
      if (!saved.empty()) {
        std::copy(saved.back().begin(), saved.back().end(), ctm);
        saved.pop_back();
      }
    } else if (op == "cm") {
      if (args.size() != 6) return;
      double m[6];
      for (int i = 0; i < 6; ++i) m[i] = args[i].Float64();
      // The new matrix applies before the old one. With a current scale of 2, a shift by (10, 20)
      // becomes (20, 40). The product is built in `r` because each element needs the old values.
      double r[6] = {m[0] * ctm[0] + m[1] * ctm[2],          m[0] * ctm[1] + m[1] * ctm[3],
                     m[2] * ctm[0] + m[3] * ctm[2],          m[2] * ctm[1] + m[3] * ctm[3],
                     m[4] * ctm[0] + m[5] * ctm[2] + ctm[4], m[4] * ctm[1] + m[5] * ctm[3] + ctm[5]};
      std::copy(r, r + 6, ctm);
    } else if (op == "Tm") {
      if (args.size() < 6) Raise("bad Tm");
      tx = args[4].Float64();
      ty = args[5].Float64();
    } else if (op == "Tf") {
      if (args.size() != 2) Raise("bad TL");
      enc = encs.get(args[0].Name());
    } else if (op == "Td") {
      at("");
    } else {
      showStrings(op, args, at);
    }
  });
}

namespace {

// Shared by rows and columns. Strings whose `key` gives the same whole number go into one group,
// and each group is sorted with `less` once the walk is over. The groups themselves come back in
// order of first appearance, so callers sort them. An Abort becomes an Error and the partial
// groups are dropped.
template <typename Group, typename Key, typename Less>
Result<std::vector<std::shared_ptr<Group>>> groupText(const Page& p, Key key, Less less) {
  std::vector<std::shared_ptr<Group>> groups;
  std::map<int64_t, size_t> byPosition;  // position -> index in `groups`
  size_t budget = kMaxTextPerPage;
  try {
    p.walkTextBlocks([&](const TextEncoding& enc, double x, double y, const std::string& s) {
      if (budget == 0) return;
      std::string text = validText(enc.Decode(s));
      // Empty strings cost 1 as well, so a page with very many of them still uses up the budget.
      // The min stops the unsigned value from wrapping: 3 left and a text of 5 bytes gives 0, and
      // that text is still kept whole.
      budget -= std::min(budget, std::max<size_t>(1, text.size()));
      int64_t pos = key(x, y);
      auto it = byPosition.find(pos);
      if (it == byPosition.end()) {
        groups.push_back(std::make_shared<Group>(Group{pos, {}}));
        it = byPosition.emplace(pos, groups.size() - 1).first;
      }
      groups[it->second]->Content.push_back(Text{"", 0, x, y, 0, std::move(text)});
    });
  } catch (const Abort& a) {
    return Error::New(a.what());
  }
  for (auto& g : groups) std::sort(g->Content.begin(), g->Content.end(), less);
  return groups;
}

}  // namespace

// Baselines at 700.2 and 700.9 share row 700. Texts run from left to right, and rows from the
// highest position down because y grows upwards on a PDF page.
Result<Rows> Page::GetTextByRow() const {
  auto rows = groupText<Row>(
      *this, [](double, double y) { return truncated(y); },
      [](const Text& a, const Text& b) { return a.X < b.X || (a.X == b.X && a.Y > b.Y); });
  if (!rows.ok()) return rows.error();
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a->Position > b->Position; });
  return std::move(*rows);
}

// The counterpart of GetTextByRow: grouped by truncated x, with texts from top to bottom and
// columns from left to right.
Result<Columns> Page::GetTextByColumn() const {
  auto cols = groupText<Column>(
      *this, [](double x, double) { return truncated(x); },
      [](const Text& a, const Text& b) { return a.Y > b.Y || (a.Y == b.Y && a.X < b.X); });
  if (!cols.ok()) return cols.error();
  std::sort(cols->begin(), cols->end(), [](const auto& a, const auto& b) { return a->Position < b->Position; });
  return std::move(*cols);
}

// Text comes out in content order, whatever its position on the page. A null `fonts` means the
// page's own fonts are looked up; Reader::GetPlainText passes a map it keeps across pages.
Result<std::string> Page::GetPlainText(const std::map<std::string, pdf::Font>* fonts) const {
  Value contents = V.Key("Contents");
  if (V.IsNull() || contents.IsNull()) return std::string();
  try {
    // Declared outside the branch because `fonts`, and through it `encs`, refers to it until the
    // end.
    std::map<std::string, pdf::Font> own;
    if (!fonts) {
      own = pageFonts(*this);
      fonts = &own;
    }
    encoders encs{*fonts, {}};
    TextEncoding enc;
    std::string out;
    std::vector<Value> args;
    auto show = [&](const std::string& s) {
      // The size is tested before appending, so the last string may take the text past the limit.
      if (out.size() >= kMaxTextPerPage) return;
      out += validText(enc.Decode(s));
    };
    Interpret(contents, [&](Stack& stk, const std::string& op) {
      args.assign(stk.stack.begin(), stk.stack.end());
      stk.stack.clear();
      if (op == "Tf") {
        if (args.size() != 2) Raise("bad TL");
        enc = encs.get(args[0].Name());
      } else if (op == "T*") {
        show("\n");
      } else {
        showStrings(op, args, show);
      }
    });
    return out;
  } catch (const Abort& a) {
    return Error::New(a.what());
  }
}

// Pages are numbered from 1. An error on one page fails the whole call and discards the text
// gathered so far.
Result<std::string> Reader::GetPlainText() const {
  std::map<std::string, pdf::Font> fonts;
  std::string out;
  try {
    int64_t n = std::min<int64_t>(NumPage(), kMaxPages);
    for (int64_t i = 1; i <= n; ++i) {
      pdf::Page p = Page(i);
      for (const std::string& name : p.Fonts()) {
        if (!fonts.count(name)) fonts.emplace(name, p.Font(name));
      }
      Result<std::string> t = p.GetPlainText(&fonts);
      if (!t.ok()) return t.error();
      // A page that would exceed the limit is left out entirely, and the text of the pages before
      // it is returned as a success.
      if (out.size() + t->size() > kMaxDocumentText) break;
      out += *t;
    }
  } catch (const Abort& a) {
    return Error::New(a.what());
  }
  return out;
}

}  // namespace qel::pdf
