// The PostScript-style machine behind content streams and character maps,
// and UTF-16 decoding of PDF text strings.
#include "common/utf8.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {

void Stack::Push(Value v) {
  if (stack.size() >= kMaxOperands) Raise("operand stack overflow");
  stack.push_back(std::move(v));
}

// An empty stack yields a default Value rather than an abort, so an operator given too few
// operands sees default values for the missing ones.
Value Stack::Pop() {
  if (stack.empty()) return Value();
  Value v = std::move(stack.back());
  stack.pop_back();
  return v;
}

Value newDict() { return Value(nullptr, {}, object{std::make_shared<dict>()}); }

namespace {

// Inline image data runs from the byte after "ID" (and one white-space byte)
// to an "EI" that white space precedes and white space or the end follows.
void skipInlineImage(buffer& b) {
  int c = b.readByte();
  if (!isSpace(c)) b.unreadByte();
  int prev2 = ' ', prev1 = -1;
  for (;;) {
    c = b.readByte();
    if (b.eof && c == '\n') {
      // readByte gives endless line feeds at the end of the data.
      return;
    }
    if (prev1 == 'E' && c == 'I' && isSpace(prev2)) {
      // At the end of the data readByte gives a line feed, so a final "EI" passes too. In " EI\x03
      // Q EI Q" the first "EI" is followed by \x03 and stays image data; the second ends the
      // image.
      int next = b.readByte();
      if (isSpace(next) || isDelim(next)) {
        b.unreadByte();
        return;
      }
      b.unreadByte();
    }
    prev2 = prev1;
    prev1 = c;
  }
}

}  // namespace

// Operands pile up on the stack until a keyword comes. The dictionary operators are matched before
// any lookup, so a definition cannot shadow them. The callback must take its operands off the
// stack itself, as nothing here clears it.
void Interpret(const Value& strm, const std::function<void(Stack& stk, const std::string& op)>& do_) {
  buffer b(strm.Reader(), 0);
  b.allowEOF = true;
  b.allowObjptr = false;
  b.allowStream = false;
  Stack stk;
  std::vector<std::shared_ptr<dict>> dicts;
  for (;;) {
    object tok = b.readToken();
    if (tok.get<eod>()) return;
    if (const keyword* kw = tok.get<keyword>()) {
      const std::string& k = kw->s;
      if (k == "null" || k == "[" || k == "<<" || k == "]" || k == ">>") {
        // read as an object below
      } else if (k == "def") {
        if (dicts.empty()) Raise("def without open dict");
        Value val = stk.Pop();
        Value key = stk.Pop();
        if (key.Kind() != Name) Raise("def of non-name");
        dicts.back()->m[key.Name()] = val.raw();
        continue;
      } else if (k == "pop") {
        stk.Pop();
        continue;
      } else if (k == "dict") {
        stk.Pop();
        stk.Push(newDict());
        continue;
      } else if (k == "currentdict") {
        if (dicts.empty()) Raise("no current dictionary");
        // The pushed Value shares the open dictionary, so a later "def" into it shows through this
        // operand as well.
        stk.Push(Value(nullptr, {}, object{dicts.back()}));
        continue;
      } else if (k == "begin") {
        Value d = stk.Pop();
        if (d.Kind() != Dict) Raise("cannot begin non-dict");
        if (dicts.size() >= kMaxNesting) Raise("dictionary stack overflow");
        dicts.push_back(*d.raw().get<std::shared_ptr<dict>>());
        continue;
      } else if (k == "end") {
        if (dicts.empty()) Raise("mismatched begin/end");
        dicts.pop_back();
        continue;
      } else {
        const object* hit = nullptr;
        // The innermost dictionary wins. A hit is pushed as an operand and the callback is not
        // called for that word.
        for (auto it = dicts.rbegin(); it != dicts.rend() && !hit; ++it) hit = (*it)->find(k);
        if (hit) {
          stk.Push(Value(nullptr, {}, *hit));
          continue;
        }
        do_(stk, k);
        // The callback gets the operands of "ID" first; then the binary data has to be passed
        // over, or readToken would split it into tokens.
        if (k == "ID") skipInlineImage(b);
        continue;
      }
    }
    // readObject must see the opening token itself. A stray "]" or ">>" becomes a failure there
    // and ends the run quietly; callbacks already made stand.
    b.unreadToken(std::move(tok));
    object obj = b.readObject();
    if (failed(obj)) return;
    stk.Push(Value(nullptr, {}, std::move(obj)));
  }
}

std::string utf16Decode(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t n = b.size() / 2 * 2;  // a last byte without partner is dropped
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = static_cast<char32_t>(static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]));
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
      char32_t lo =
          static_cast<char32_t>(static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]));
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        utf8::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate uses up only its own two bytes, so D83D 0041 gives U+FFFD and then
    // "A".
    if (u >= 0xD800 && u < 0xE000) u = utf8::kRuneError;
    utf8::AppendRune(out, u);
  }
  return out;
}

}  // namespace qel::pdf
