// Content-stream text positioning: every shown code point as a positioned
// record, and the rectangles of "re".
#include <array>

#include "common/utf8.h"
#include "pdfreader/cmap.h"

namespace qel::pdf {

namespace {

using matrix = std::array<std::array<double, 3>, 3>;

matrix identity() { return matrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

// Points are row vectors, so in mul(a, b) the transform a applies first and b second. Swapping the
// arguments changes positions: mul(translate(10, 0), scale by 2) moves by 20, the other order by
// 10.
matrix mul(const matrix& a, const matrix& b) {
  matrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
  }
  return m;
}

matrix translate(double tx, double ty) { return matrix{{{1, 0, 0}, {0, 1, 0}, {tx, ty, 1}}}; }

// Per resource name: the font, its decoder and its widths, made at the
// first "Tf" of a page (the same for every later one).
struct fontEntry {
  pdf::Font font;
  TextEncoding enc;
  std::shared_ptr<const cidWidths> cid;
  int64_t first = 0, last = 0;
  std::vector<double> widths;  // "Widths" from FirstChar on
  std::string name;            // BaseFont without a subset prefix
};

// The state that "q" copies whole and "Q" puts back. Tlm is the start of the current line and Tm
// the place of the next glyph; showing text moves Tm alone. Th is a ratio, 1 for the normal width.
struct gstate {
  double Tc = 0, Tw = 0, Th = 1, Tl = 0;
  pdf::Font Tf;
  std::shared_ptr<const cidWidths> Tcid;
  double Tfs = 0;
  int64_t Tmode = 0;
  double Trise = 0;
  matrix Tm{}, Tlm{}, Trm{};
  matrix CTM = identity();
  const fontEntry* widthsOf = nullptr;  // the entry of Tf
};

// An operator of up to three characters as one number (0 for a longer
// one), so the dispatch below compares numbers.
constexpr uint32_t opKey(std::string_view op) {
  // The length goes in front of the characters, so "Tj" becomes 0x02546A and an operator never
  // equals one of another length.
  if (op.empty() || op.size() > 3) return 0;
  uint32_t k = static_cast<uint32_t>(op.size());
  for (char c : op) k = k << 8 | static_cast<unsigned char>(c);
  return k;
}

// Cuts after the first plus sign: "ABCDEF+Name" gives "Name", and a name without one is kept
// whole.
std::string fontName(const pdf::Font& f) {
  std::string n = f.BaseFont();
  size_t plus = n.find('+');
  return plus == std::string::npos ? n : n.substr(plus + 1);
}

}  // namespace

// Runs the page's content stream through one graphics state. The text operators update the
// matrices and call showText, which adds one record per code point and advances Tm. A page without
// contents gives an empty result.
pdf::Content Page::Content() const {
  pdf::Content out;
  Value contents = V.Key("Contents");
  if (V.IsNull() || contents.IsNull()) return out;
  gstate g;
  std::vector<gstate> saved;
  int unsaved = 0;  // "q" beyond the bound: counted, not stored
  TextEncoding enc;
  std::map<std::string, fontEntry> fonts;
  std::vector<Value> args;
  size_t budget = kMaxTextPerPage;
  // Marked content: per open "BDC"/"BMC", the "ActualText" of an inline
  // property list (empty when none) and whether it has been reported. The
  // glyphs shown inside such a span report the actual text once, at the
  // first glyph, and nothing after it (a PDF writer puts there what the
  // glyphs stand for where the font's map cannot say it).
  struct span {
    std::string text;
    bool has = false;
    bool done = false;
  };
  std::vector<span> marked;
  // The innermost open span with an actual text wins, so a plain "BMC" nested inside such a span
  // still counts as part of it.
  auto actual = [&]() -> span* {
    for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
      if (it->has) return &*it;
    }
    return nullptr;
  };

  // For each code: find its width, place it with the current matrices, add its records, then
  // advance Tm. If the budget runs out inside a string, its remaining codes still move Tm but add
  // no records.
  auto showText = [&](const std::string& s) {
    if (budget == 0) return;  // the page's bound on records is reached
    const std::string font = g.widthsOf ? g.widthsOf->name : std::string();
    size_t p = 0;
    while (p < s.size()) {
      const size_t n = enc.CodeLength(std::string_view(s).substr(p), g.Tcid != nullptr);
      std::string_view raw = std::string_view(s).substr(p, n);
      int64_t code = 0;
      for (unsigned char c : raw) code = code << 8 | c;
      double w0 = 0;
      // Composite fonts look widths up by CID, simple ones by code. With FirstChar 32, code 65
      // reads widths[33]; a code outside the list keeps width 0.
      if (g.Tcid) {
        w0 = g.Tcid->lookup(enc.Cid(raw));
      } else if (const fontEntry* f = g.widthsOf;
                 f && code >= f->first && code <= f->last && code - f->first < static_cast<int64_t>(f->widths.size())) {
        w0 = f->widths[static_cast<size_t>(code - f->first)];
      }
      // Font size, horizontal scaling and rise apply first, then Tm, then CTM. At size 12, with Tm
      // a move to (100, 700) and CTM the identity, trm[0][0] is 12 and the position is (100, 700).
      matrix trm = mul(mul(matrix{{{g.Tfs * g.Th, 0, 0}, {0, g.Tfs, 0}, {0, g.Trise, 1}}}, g.Tm), g.CTM);
      std::string text;
      if (span* a = actual()) {
        // Later glyphs of the span get an empty text and so no record, but their widths still
        // advance Tm below.
        if (!a->done) text = a->text;
        a->done = true;
      } else {
        text = enc.Decode(raw);
      }
      bool first = true;
      for (size_t i = 0; i < text.size() && budget > 0;) {
        size_t len = 0;
        char32_t r = utf8::DecodeRune(std::string_view(text).substr(i), &len);
        std::string one;
        utf8::AppendRune(one, r);
        // One code may stand for several characters, which share a position. Only the first
        // carries the width, so summing widths counts the glyph once: w0 500 at scale 12 gives 6,
        // the others 0.
        out.Text.push_back(pdf::Text{font, trm[0][0], trm[2][0], trm[2][1], first ? w0 / 1000 * trm[0][0] : 0, one});
        --budget;
        first = false;
        i += len;
      }
      // Widths are thousandths of the font size, while Tc and Tw are added unscaled by it. Width
      // 500 at size 12 with Tc 1 and Tw 2 moves a space by 6 + 1 + 2 = 9. Word spacing applies
      // only to the one-byte code 32, not to a longer code with that value.
      double tx = (w0 / 1000 * g.Tfs + g.Tc + ((n == 1 && code == 32) ? g.Tw : 0)) * g.Th;
      g.Tm = mul(translate(tx, 0), g.Tm);
      p += n;
    }
  };
  auto num = [](const Value& v) { return v.Float64(); };

  Interpret(contents, [&](Stack& stk, const std::string& op) {
    // The operands are taken and the stack cleared before the operator is looked at, so those of
    // an ignored operator cannot reach the next one.
    args.assign(stk.stack.begin(), stk.stack.end());
    stk.stack.clear();
    const uint32_t key = opKey(op);
    if (key == 0) return;  // not an operator read here
    // Called before the operands are indexed, so a wrong count is raised as an error and not read
    // past the end of args.
    auto need = [&](size_t n, const char* msg) {
      if (args.size() != n) Raise(msg);
    };
    if (key == opKey("q")) {
      if (saved.size() < static_cast<size_t>(kMaxSavedStates)) {
        saved.push_back(g);
      } else {
        ++unsaved;
      }
    } else if (key == opKey("Q")) {
      // The levels that were only counted are the innermost, so they close first; popping saved
      // here would restore the state of an outer "q". A "Q" with nothing open is ignored.
      if (unsaved > 0) {
        --unsaved;
      } else if (!saved.empty()) {
        g = std::move(saved.back());
        saved.pop_back();
      }
    } else if (key == opKey("cm")) {
      need(6, "bad g.Tm");
      matrix m{{{num(args[0]), num(args[1]), 0}, {num(args[2]), num(args[3]), 0}, {num(args[4]), num(args[5]), 1}}};
      // The new matrix goes on the left, so it applies before the transforms already in force.
      g.CTM = mul(m, g.CTM);
    } else if (key == opKey("BT")) {
      g.Tm = g.Tlm = identity();
    } else if (key == opKey("Tc")) {
      need(1, "bad g.Tc");
      g.Tc = num(args[0]);
    } else if (key == opKey("Tw")) {
      need(1, "bad g.Tw");
      g.Tw = num(args[0]);
    } else if (key == opKey("Tz")) {
      need(1, "bad Tz");
      g.Th = num(args[0]) / 100;
    } else if (key == opKey("TL")) {
      need(1, "bad TL");
      g.Tl = num(args[0]);
    } else if (key == opKey("Ts")) {
      need(1, "bad Ts");
      g.Trise = num(args[0]);
    } else if (key == opKey("Tr")) {
      need(1, "bad Tr");
      g.Tmode = args[0].Int64();
    } else if (key == opKey("Tf")) {
      need(2, "bad TL");
      std::string name = args[0].Name();
      auto it = fonts.find(name);
      if (it == fonts.end()) {
        pdf::Font f = Font(name);
        TextEncoding e = f.getEncoder();
        it = fonts
                 .emplace(name, fontEntry{f, std::move(e), f.cidWidthTable(), f.FirstChar(), f.LastChar(), f.Widths(),
                                          fontName(f)})
                 .first;
      }
      // The pointer stays valid as more fonts are added, since a std::map does not move its
      // elements. Saved states may hold it too.
      g.widthsOf = &it->second;
      g.Tf = it->second.font;
      enc = it->second.enc;
      g.Tcid = it->second.cid;
      g.Tfs = num(args[1]);
    } else if (key == opKey("Td") || key == opKey("TD")) {
      need(2, "bad Td");
      // "0 -14 TD" sets the leading to 14, so a following "T*" moves down by the same 14.
      if (key == opKey("TD")) g.Tl = -num(args[1]);
      // The move starts from the line's start, not from where the last glyph ended, so Tm is reset
      // from Tlm.
      g.Tlm = mul(translate(num(args[0]), num(args[1])), g.Tlm);
      g.Tm = g.Tlm;
    } else if (key == opKey("Tm")) {
      need(6, "bad g.Tm");
      // Replaces both matrices outright; nothing of the earlier text position is kept.
      g.Tm = g.Tlm =
          matrix{{{num(args[0]), num(args[1]), 0}, {num(args[2]), num(args[3]), 0}, {num(args[4]), num(args[5]), 1}}};
    } else if (key == opKey("T*")) {
      g.Tlm = mul(translate(0, -g.Tl), g.Tlm);
      g.Tm = g.Tlm;
    } else if (key == opKey("Tj")) {
      need(1, "bad Tj operator");
      showText(args[0].RawString());
    } else if (key == opKey("'")) {
      need(1, "bad ' operator");
      g.Tlm = mul(translate(0, -g.Tl), g.Tlm);
      g.Tm = g.Tlm;
      showText(args[0].RawString());
    } else if (key == opKey("\"")) {
      need(3, "bad \" operator");
      // Word spacing comes first, then character spacing. Both stay in force after this string.
      g.Tw = num(args[0]);
      g.Tc = num(args[1]);
      g.Tlm = mul(translate(0, -g.Tl), g.Tlm);
      g.Tm = g.Tlm;
      showText(args[2].RawString());
    } else if (key == opKey("TJ")) {
      if (args.empty()) return;
      const Value& a = args[0];
      for (int64_t i = 0; i < a.Len(); ++i) {
        Value x = a.Index(i);
        if (x.Kind() == String) {
          showText(x.RawString());
        } else {
          // Numbers are thousandths of the font size and are subtracted: -250 at size 12 moves
          // right by 3, and 250 moves left by 3.
          g.Tm = mul(translate(-num(x) / 1000 * g.Tfs * g.Th, 0), g.Tm);
        }
      }
    } else if (key == opKey("BDC") || key == opKey("BMC")) {
      // An entry is pushed even without an actual text, so that "EMC" closes the span that was
      // opened last. Only a dictionary written inline is read; a property list given by name
      // leaves has false.
      span sp;
      if (key == opKey("BDC") && args.size() == 2 && args[1].Kind() == Dict) {
        Value t = args[1].Key("ActualText");
        if (t.Kind() == String) {
          sp.text = t.Text();
          sp.has = true;
        }
      }
      if (marked.size() < static_cast<size_t>(kMaxSavedStates)) marked.push_back(std::move(sp));
    } else if (key == opKey("EMC")) {
      if (!marked.empty()) marked.pop_back();
    } else if (key == opKey("re")) {
      need(4, "bad re");
      double x = num(args[0]), y = num(args[1]), w = num(args[2]), h = num(args[3]);
      // Rectangles have their own limit of the same size and do not use up the text budget. The
      // corners keep the operands' order, so a negative w puts the second one to the left of the
      // first.
      if (out.Rect.size() < kMaxTextPerPage) out.Rect.push_back(pdf::Rect{{x, y}, {x + w, y + h}});
    }
  });
  return out;
}

}  // namespace qel::pdf
