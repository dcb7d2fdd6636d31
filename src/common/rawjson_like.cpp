#include "common/rawjson_like.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace qel {

const Error ErrJSONModelUnusable = Error::New("json layout: the model cannot be followed");

namespace {

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// One value of a text: its bytes, its key when it is a member, its place
// among its siblings, and a hash of its value (objects without regard to
// member order, numbers by value, strings decoded). 40 bytes: a text of
// ten megabytes has a million of them.
struct LikeNode {
  uint64_t hash = 0;
  uint32_t begin = 0, end = 0;  // the value's bytes
  uint32_t key_begin = 0;       // a member's key, quotes included
  uint32_t key_end = 0;
  uint32_t first = kNoNode;  // the first child
  uint32_t next = kNoNode;   // the next sibling
  uint32_t count = 0;        // children
  uint16_t depth = 0;        // (at most kMaxJSONDepth)
  uint8_t kind_bits = 0;     // a JSONKind
  uint8_t escaped : 1 = 0;      // a string value holding an escape
  uint8_t key_escaped : 1 = 0;  // a key holding one
  JSONKind kind() const { return static_cast<JSONKind>(kind_bits); }
};
static_assert(sizeof(LikeNode) == 40);
static_assert(kMaxJSONDepth <= 0xffff);

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

bool LikeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v = v * 16 + static_cast<uint32_t>(utf8::HexValue(p[i]));
  }
  return v;
}

// The decoded bytes of a scanned (valid) string token, quotes included.
// Lone surrogates are written as their three bytes: they only need to
// compare.
std::string DecodeString(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    const char e = quoted[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = Hex4(quoted.data() + i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < quoted.size() && quoted[i + 1] == '\\' && quoted[i + 2] == 'u') {
          const uint32_t low = Hex4(quoted.data() + i + 3);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        AppendUTF8(&out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

// A string token's value: its inner bytes, or (when it holds escapes) its
// decoded form kept in *buf.
std::string_view StringValue(std::string_view quoted, bool escaped, std::string* buf) {
  if (!escaped) return quoted.substr(1, quoted.size() - 2);
  *buf = DecodeString(quoted);
  return *buf;
}

// A number token's value (-0 is 0); nullopt past the range of a double.
std::optional<double> NumberValue(std::string_view token) {
  // Most have at most 15 digits and no exponent: the digits make an exact
  // integer, and its quotient by an exact power of ten is the correctly
  // rounded value, as from_chars gives it.
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !token.empty() && token[0] == '-';
  if (token.size() - negative <= 16) {
    int64_t n = 0;
    int digits = 0, decimals = -1;
    size_t i = negative;
    for (; i < token.size(); ++i) {
      const char c = token[i];
      if (c >= '0' && c <= '9') {
        n = n * 10 + (c - '0');
        ++digits;
        if (decimals >= 0) ++decimals;
      } else if (c == '.' && decimals < 0) {
        decimals = 0;
      } else {
        break;
      }
    }
    if (i == token.size() && digits > 0 && digits <= 15) {
      const double v = static_cast<double>(n) / kTens[decimals < 0 ? 0 : decimals];
      return v == 0 ? 0.0 : negative ? -v : v;
    }
  }
  double v = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), v).ec != std::errc()) return std::nullopt;
  return v == 0 ? 0.0 : v;
}

// Numbers are equal by value; those past the range of a double by their
// spelling.
bool NumbersEqual(std::string_view a, std::string_view b) {
  const std::optional<double> x = NumberValue(a), y = NumberValue(b);
  return x && y ? *x == *y : a == b;
}

// A text as a tree of LikeNode, parsed in document order: node 0 is the
// root, and every node comes after its parent and earlier siblings.
class LikeTree {
 public:
  explicit LikeTree(std::string_view text) : text_(text) {}

  enum class Parsed { kOk, kInvalid, kTooLarge };
  // kInvalid when the text is not one valid value at most `max_depth`
  // deep; kTooLarge when it has more than `max_tokens` tokens.
  Parsed Parse(int max_depth, size_t max_tokens);

  std::string_view text() const { return text_; }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  const LikeNode& operator[](uint32_t i) const { return nodes_[i]; }
  std::string_view Bytes(const LikeNode& n) const { return text_.substr(n.begin, n.end - n.begin); }
  std::string_view KeyBytes(const LikeNode& n) const { return text_.substr(n.key_begin, n.key_end - n.key_begin); }
  // A member's decoded key (in *buf when it holds escapes).
  std::string_view Key(const LikeNode& n, std::string* buf) const {
    return StringValue(KeyBytes(n), n.key_escaped, buf);
  }

 private:
  std::string_view text_;
  std::vector<LikeNode> nodes_;
};

uint64_t StringHash(std::string_view quoted, bool escaped) {
  std::string buf;
  return std::hash<std::string_view>()(StringValue(quoted, escaped, &buf));
}

uint64_t ScalarHash(JSONKind kind, std::string_view token, bool escaped) {
  switch (kind) {
    case JSONKind::kString:
      return Mix(StringHash(token, escaped) ^ 0x5151);
    case JSONKind::kNumber: {
      const std::optional<double> v = NumberValue(token);
      if (!v) return Mix(std::hash<std::string_view>()(token) ^ 0x7777);
      uint64_t bits;
      std::memcpy(&bits, &*v, sizeof bits);
      return Mix(bits ^ 0x7777);
    }
    default:
      return Mix(static_cast<uint64_t>(kind) * 0x9e3779b97f4a7c15ull);
  }
}

LikeTree::Parsed LikeTree::Parse(int max_depth, size_t max_tokens) {
  if (text_.size() >= std::numeric_limits<uint32_t>::max()) return Parsed::kTooLarge;
  nodes_.clear();
  // (Reserved, not touched: pages come as they are used.)
  nodes_.reserve(std::min(max_tokens, text_.size() / 6 + 16));
  const char* const data = text_.data();
  const size_t size = text_.size();
  auto skip = [&](size_t p) {
    // An indented text is half spaces: eight at a time.
    while (p + 8 <= size && std::memcmp(data + p, "        ", 8) == 0) p += 8;
    while (p < size && LikeSpace(data[p])) ++p;
    return p;
  };
  // The containers being read, innermost last: the last child so far, the
  // hash of the children so far, and the hash of the container's own key.
  struct Open {
    uint32_t node;
    uint32_t last;
    uint64_t acc;
    uint64_t key_hash;
  };
  std::vector<Open> open;
  // A value ends: its hash goes into its container's.
  auto finished = [&](uint32_t i, uint64_t key_hash) {
    if (open.empty()) return;
    Open& o = open.back();
    const uint64_t h = nodes_[i].hash;
    if (nodes_[o.node].kind() == JSONKind::kObject) {
      o.acc += Mix(key_hash ^ Mix(h));  // members count alike in any order
    } else {
      o.acc = Mix(o.acc ^ h) * 0x100000001b3ull;
    }
  };
  size_t pos = skip(0);
  // The key of the member whose value comes next.
  size_t key_begin = 0, key_end = 0;
  bool key_escaped = false;
  uint64_t key_hash = 0;
  auto read_key = [&]() {
    if (pos >= size || data[pos] != '"') return false;
    key_begin = pos;
    key_end = ScanJSONStringAt(text_, pos, &key_escaped);
    if (key_end == std::string_view::npos) return false;
    key_hash = StringHash(text_.substr(key_begin, key_end - key_begin), key_escaped);
    pos = skip(key_end);
    if (pos >= size || data[pos] != ':') return false;
    pos = skip(pos + 1);
    return true;
  };
  while (true) {
    if (nodes_.size() >= max_tokens) return Parsed::kTooLarge;
    if (pos >= size) return Parsed::kInvalid;
    const uint32_t i = static_cast<uint32_t>(nodes_.size());
    LikeNode& n = nodes_.emplace_back();
    n.begin = static_cast<uint32_t>(pos);
    uint64_t own_key_hash = 0;
    if (!open.empty()) {
      Open& o = open.back();
      LikeNode& p = nodes_[o.node];
      n.depth = static_cast<uint16_t>(p.depth + 1);
      if (o.last == kNoNode) {
        p.first = i;
      } else {
        nodes_[o.last].next = i;
      }
      o.last = i;
      ++p.count;
      if (p.kind() == JSONKind::kObject) {
        n.key_begin = static_cast<uint32_t>(key_begin);
        n.key_end = static_cast<uint32_t>(key_end);
        n.key_escaped = key_escaped;
        own_key_hash = key_hash;
      }
    }
    const char c = data[pos];
    if (c == '{' || c == '[') {
      if (static_cast<int>(open.size()) >= max_depth) return Parsed::kInvalid;
      n.kind_bits = static_cast<uint8_t>(c == '{' ? JSONKind::kObject : JSONKind::kArray);
      pos = skip(pos + 1);
      open.push_back({i, kNoNode, c == '{' ? 0x0b1ec7u : 0xa4a4u, own_key_hash});
      if (pos < size && data[pos] == c + 2) {
        // Empty: closed below.
      } else {
        if (c == '{' && !read_key()) return Parsed::kInvalid;
        continue;
      }
    } else {
      JSONKind kind;
      size_t end;
      bool escaped = false;
      if (c == '"') {
        kind = JSONKind::kString;
        end = ScanJSONStringAt(text_, pos, &escaped);
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        kind = c == 't' ? JSONKind::kTrue : c == 'f' ? JSONKind::kFalse : JSONKind::kNull;
        end = text_.substr(pos, word.size()) == word ? pos + word.size() : std::string_view::npos;
      } else {
        kind = JSONKind::kNumber;
        end = ScanJSONNumberAt(text_, pos);
      }
      if (end == std::string_view::npos) return Parsed::kInvalid;
      n.kind_bits = static_cast<uint8_t>(kind);
      n.end = static_cast<uint32_t>(end);
      n.escaped = escaped;
      n.hash = ScalarHash(kind, text_.substr(pos, end - pos), escaped);
      finished(i, own_key_hash);
      pos = skip(end);
    }
    // After a value: the closes, then a comma before the next value.
    while (true) {
      if (open.empty()) return pos == size ? Parsed::kOk : Parsed::kInvalid;
      if (pos >= size) return Parsed::kInvalid;
      const Open top = open.back();
      LikeNode& container = nodes_[top.node];
      const char d = data[pos];
      if (d == ',' && top.last != kNoNode) {
        pos = skip(pos + 1);
        if (container.kind() == JSONKind::kObject && !read_key()) return Parsed::kInvalid;
        break;
      }
      if (d != (container.kind() == JSONKind::kObject ? '}' : ']')) return Parsed::kInvalid;
      container.end = static_cast<uint32_t>(pos + 1);
      container.hash = Mix(top.acc + container.count);
      open.pop_back();
      finished(top.node, top.key_hash);
      pos = skip(pos + 1);
    }
  }
}

// Whether node a of tree A and node b of tree B hold equal values.
bool EqualValues(const LikeTree& A, uint32_t a, const LikeTree& B, uint32_t b) {
  std::vector<std::pair<uint32_t, uint32_t>> todo{{a, b}};
  std::vector<uint32_t> members;  // a's members not yet matched, of one object
  std::string buf_a, buf_b;
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    const LikeNode& x = A[i];
    const LikeNode& y = B[j];
    if (x.hash != y.hash || x.kind() != y.kind() || x.count != y.count) return false;
    switch (x.kind()) {
      case JSONKind::kString:
        if (A.Bytes(x) != B.Bytes(y) &&
            StringValue(A.Bytes(x), x.escaped, &buf_a) != StringValue(B.Bytes(y), y.escaped, &buf_b)) {
          return false;
        }
        break;
      case JSONKind::kNumber:
        if (A.Bytes(x) != B.Bytes(y) && !NumbersEqual(A.Bytes(x), B.Bytes(y))) return false;
        break;
      case JSONKind::kArray:
        for (uint32_t p = x.first, q = y.first; p != kNoNode; p = A[p].next, q = B[q].next) todo.emplace_back(p, q);
        break;
      case JSONKind::kObject: {
        // Mostly the members come in the same order.
        bool in_order = true;
        for (uint32_t p = x.first, q = y.first; p != kNoNode; p = A[p].next, q = B[q].next) {
          if (A[p].hash != B[q].hash || A.Key(A[p], &buf_a) != B.Key(B[q], &buf_b)) {
            in_order = false;
            break;
          }
        }
        if (in_order) {
          for (uint32_t p = x.first, q = y.first; p != kNoNode; p = A[p].next, q = B[q].next) todo.emplace_back(p, q);
          break;
        }
        // Else each of y's members takes one of x's of the same key and hash.
        members.clear();
        for (uint32_t p = x.first; p != kNoNode; p = A[p].next) members.push_back(p);
        for (uint32_t q = y.first; q != kNoNode; q = B[q].next) {
          const std::string_view key = B.Key(B[q], &buf_b);
          auto it = std::find_if(members.begin(), members.end(), [&](uint32_t p) {
            return A[p].hash == B[q].hash && A.Key(A[p], &buf_a) == key;
          });
          if (it == members.end()) return false;
          todo.emplace_back(*it, q);
          *it = members.back();
          members.pop_back();
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}


// How the model lays out what is written anew.
struct LikeStyle {
  bool indent = true;
  std::string line_end = "\n";
  std::string unit = "  ";
  std::string colon = ": ";
  std::string comma = ",";  // on one line: the comma and the space after it
};

// `gap` when it is `sep` with only spaces or tabs around it, else empty.
std::string_view SeparatorIn(std::string_view gap, char sep) {
  if (std::count(gap.begin(), gap.end(), sep) != 1) return {};
  for (char c : gap) {
    if (c != sep && c != ' ' && c != '\t') return {};
  }
  return gap;
}

// Where the key of a member, or the value of an element, begins.
uint32_t StartOf(const LikeNode& parent, const LikeNode& child) {
  return parent.kind() == JSONKind::kObject ? child.key_begin : child.begin;
}

LikeStyle StyleOf(const LikeTree& model) {
  LikeStyle style;
  const std::string_view text = model.text();
  const LikeNode& root = model[0];
  if (root.count > 0) {
    const uint32_t first_at = StartOf(root, model[root.first]);
    const std::string_view gap = text.substr(root.begin + 1, first_at - root.begin - 1);
    const size_t nl = gap.rfind('\n');
    if (nl == std::string_view::npos) {
      style.indent = false;
      style.colon = ":";
    } else {
      if (nl > 0 && gap[nl - 1] == '\r') style.line_end = "\r\n";
      const std::string_view unit = gap.substr(nl + 1);
      if (unit.find_first_not_of(" \t") == std::string_view::npos) style.unit = std::string(unit);
    }
  }
  // The spacing of the first member and, on one line, of the first
  // siblings (nodes are in document order).
  bool colon_seen = false, comma_seen = style.indent;
  for (uint32_t i = 0; i < model.size() && !(colon_seen && comma_seen); ++i) {
    const LikeNode& n = model[i];
    if (!colon_seen && n.key_end != 0) {
      const std::string_view sep = SeparatorIn(text.substr(n.key_end, n.begin - n.key_end), ':');
      if (!sep.empty()) style.colon = std::string(sep);
      colon_seen = true;
    }
    if (!comma_seen && n.count >= 2) {
      const LikeNode& a = model[n.first];
      const std::string_view sep = SeparatorIn(text.substr(a.end, StartOf(n, model[a.next]) - a.end), ',');
      if (!sep.empty()) style.comma = std::string(sep);
      comma_seen = true;
    }
  }
  return style;
}

bool IsContainer(JSONKind kind) { return kind == JSONKind::kObject || kind == JSONKind::kArray; }

// Writes the sent tree as the model lays out its own.
class LikeWriter {
 public:
  LikeWriter(const LikeTree& model, const LikeTree& sent) : model_(model), sent_(sent), style_(StyleOf(model)) {}

  std::string Write() {
    const std::string_view text = model_.text();
    const LikeNode& root = model_[0];
    out_.reserve(std::max(text.size(), sent_.text().size()) + 64);
    out_.append(text.substr(0, root.begin));
    Emit({0, 0, false});
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const LikeNode& n = sent_[f.node];
      if (f.at == f.end) {
        if (style_.indent) NewLine(n.depth);
        out_.push_back(n.kind() == JSONKind::kObject ? '}' : ']');
        pairs_.resize(f.begin);
        frames_.pop_back();
        continue;
      }
      const Pair p = pairs_[f.at];
      if (f.at++ > f.begin) out_.append(style_.comma);
      if (style_.indent) NewLine(n.depth + 1);
      if (n.kind() == JSONKind::kObject) {
        out_.append(p.model != kNoNode ? model_.KeyBytes(model_[p.model]) : sent_.KeyBytes(sent_[p.sent]));
        out_.append(style_.colon);
      }
      Emit(p);  // may add a frame: `f` is not used after it
    }
    out_.append(text.substr(root.end));
    return std::move(out_);
  }

 private:
  struct Pair {
    uint32_t sent;
    uint32_t model;  // kNoNode: none
    bool equal;      // known to hold equal values
  };
  // A container being written: its pairs are pairs_[begin, end), the next
  // one at `at`.
  struct Frame {
    uint32_t node;
    size_t begin, end, at;
  };

  void NewLine(uint32_t depth) {
    out_.append(style_.line_end);
    for (uint32_t d = 0; d < depth; ++d) out_.append(style_.unit);
  }

  bool Equal(uint32_t m, uint32_t s) const {
    return model_[m].hash == sent_[s].hash && EqualValues(model_, m, sent_, s);
  }

  // Writes one value, or opens its container.
  void Emit(Pair p) {
    const LikeNode& n = sent_[p.sent];
    if (p.model != kNoNode) {
      const LikeNode& o = model_[p.model];
      if ((p.equal || Equal(p.model, p.sent)) && (!IsContainer(n.kind()) || o.depth == n.depth)) {
        out_.append(model_.Bytes(o));
        return;
      }
      if (o.kind() != n.kind()) p.model = kNoNode;
    }
    if (!IsContainer(n.kind())) {
      out_.append(sent_.Bytes(n));
      return;
    }
    if (n.count == 0) {
      out_.append(n.kind() == JSONKind::kObject ? "{}" : "[]");
      return;
    }
    out_.push_back(n.kind() == JSONKind::kObject ? '{' : '[');
    const size_t begin = pairs_.size();
    if (n.kind() == JSONKind::kObject) {
      PairMembers(p.sent, p.model);
    } else {
      PairElements(p.sent, p.model);
    }
    frames_.push_back({p.sent, begin, pairs_.size(), begin});
  }

  // The members of a sent object in the order of the model's, each with
  // its pair.
  void PairMembers(uint32_t s, uint32_t m) {
    std::vector<uint32_t> olds;
    if (m != kNoNode) {
      for (uint32_t c = model_[m].first; c != kNoNode; c = model_[c].next) olds.push_back(c);
    }
    std::vector<uint32_t> news;
    for (uint32_t c = sent_[s].first; c != kNoNode; c = sent_[c].next) news.push_back(c);
    // From the last: a key sent once meets the model's last occurrence.
    std::vector<uint32_t> partner(news.size(), kNoNode);  // an index into olds
    std::vector<char> used(olds.size(), 0);
    std::string buf_a, buf_b;
    if (olds.size() <= 16) {
      for (size_t j = news.size(); j-- > 0;) {
        const std::string_view key = sent_.Key(sent_[news[j]], &buf_b);
        for (size_t i = olds.size(); i-- > 0;) {
          if (!used[i] && model_.Key(model_[olds[i]], &buf_a) == key) {
            used[i] = 1;
            partner[j] = static_cast<uint32_t>(i);
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::string, std::vector<uint32_t>> by_key;
      for (size_t i = 0; i < olds.size(); ++i) {
        by_key[std::string(model_.Key(model_[olds[i]], &buf_a))].push_back(static_cast<uint32_t>(i));
      }
      for (size_t j = news.size(); j-- > 0;) {
        auto it = by_key.find(std::string(sent_.Key(sent_[news[j]], &buf_b)));
        if (it == by_key.end() || it->second.empty()) continue;
        partner[j] = it->second.back();
        it->second.pop_back();
      }
    }
    std::vector<std::pair<size_t, size_t>> order;  // (place, index into news)
    order.reserve(news.size());
    for (size_t j = 0; j < news.size(); ++j) {
      order.emplace_back(partner[j] != kNoNode ? partner[j] : olds.size() + j, j);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [place, j] : order) {
      pairs_.push_back({news[j], partner[j] != kNoNode ? olds[partner[j]] : kNoNode, false});
    }
  }

  // The "id" member's string value of an object, hashed; 0 when none.
  uint64_t IdOf(const LikeTree& tree, uint32_t node, std::string* buf) const {
    const LikeNode& n = tree[node];
    if (n.kind() != JSONKind::kObject) return 0;
    for (uint32_t c = n.first; c != kNoNode; c = tree[c].next) {
      if (tree[c].kind() == JSONKind::kString && tree.Key(tree[c], buf) == "id") return tree[c].hash | 1;
    }
    return 0;
  }

  // The elements of a sent array in their order, each paired with an
  // element of the model's: an equal one, else one of the same id, else
  // the first unpaired one after the last pair.
  void PairElements(uint32_t s, uint32_t m) {
    std::vector<uint32_t> news;
    for (uint32_t c = sent_[s].first; c != kNoNode; c = sent_[c].next) news.push_back(c);
    std::vector<uint32_t> olds;
    if (m != kNoNode) {
      for (uint32_t c = model_[m].first; c != kNoNode; c = model_[c].next) olds.push_back(c);
    }
    std::vector<uint32_t> partner(news.size(), kNoNode);
    std::vector<char> equal(news.size(), 0);
    std::vector<char> used(olds.size(), 0);
    if (!olds.empty()) {
      // Each step's keys of the model's elements: equal values have equal
      // hashes; objects of one id, equal id hashes.
      std::string buf;
      auto pass = [&](auto key_of, bool need_equal) {
        std::vector<uint64_t> keys(olds.size());
        std::unordered_map<uint64_t, std::vector<uint32_t>> by_key;  // reversed: the first at the back
        const bool big = olds.size() > 16;
        for (size_t i = olds.size(); i-- > 0;) {
          keys[i] = used[i] ? 0 : key_of(model_, olds[i]);
          if (big && keys[i] != 0) by_key[keys[i]].push_back(static_cast<uint32_t>(i));
        }
        for (size_t j = 0; j < news.size(); ++j) {
          if (partner[j] != kNoNode) continue;
          const uint64_t key = key_of(sent_, news[j]);
          if (key == 0) continue;
          auto fits = [&](size_t i) {
            return !used[i] && keys[i] == key && (!need_equal || EqualValues(model_, olds[i], sent_, news[j]));
          };
          size_t found = olds.size();
          if (big) {
            auto it = by_key.find(key);
            if (it == by_key.end()) continue;
            std::vector<uint32_t>& list = it->second;
            while (!list.empty() && used[list.back()]) list.pop_back();
            for (size_t k = list.size(); k-- > 0;) {
              if (fits(list[k])) {
                found = list[k];
                break;
              }
            }
          } else {
            for (size_t i = 0; i < olds.size(); ++i) {
              if (fits(i)) {
                found = i;
                break;
              }
            }
          }
          if (found == olds.size()) continue;
          used[found] = 1;
          partner[j] = static_cast<uint32_t>(found);
          equal[j] = need_equal;
        }
      };
      pass([](const LikeTree& t, uint32_t i) { return t[i].hash | 1; }, true);
      pass([&](const LikeTree& t, uint32_t i) { return IdOf(t, i, &buf); }, false);
      // The gaps: an element between two pairs meets an unpaired one
      // between their partners.
      std::vector<size_t> bound(news.size());
      size_t next = olds.size();
      for (size_t j = news.size(); j-- > 0;) {
        bound[j] = next;
        if (partner[j] != kNoNode) next = partner[j];
      }
      size_t after = 0;  // the model's elements before it are passed
      for (size_t j = 0; j < news.size(); ++j) {
        if (partner[j] != kNoNode) {
          after = partner[j] + 1;
          continue;
        }
        size_t i = after;
        while (i < bound[j] && i < olds.size() &&
               (used[i] || model_[olds[i]].kind() != sent_[news[j]].kind() || !IsContainer(sent_[news[j]].kind()))) {
          ++i;
        }
        if (i < bound[j] && i < olds.size()) {
          used[i] = 1;
          partner[j] = static_cast<uint32_t>(i);
          after = i + 1;
        }
      }
    }
    for (size_t j = 0; j < news.size(); ++j) {
      pairs_.push_back({news[j], partner[j] != kNoNode ? olds[partner[j]] : kNoNode, equal[j] != 0});
    }
  }

  const LikeTree& model_;
  const LikeTree& sent_;
  const LikeStyle style_;
  std::string out_;
  std::vector<Pair> pairs_;
  std::vector<Frame> frames_;
};

}  // namespace

Result<std::string> LayOutJSONLike(std::string_view model, std::string_view text, int max_depth) {
  LikeTree sent(text);
  switch (sent.Parse(max_depth, kMaxJSONLikeTokens)) {
    case LikeTree::Parsed::kInvalid:
      return Errorf("invalid JSON text");
    case LikeTree::Parsed::kTooLarge:
      return ErrJSONModelUnusable;
    case LikeTree::Parsed::kOk:
      break;
  }
  LikeTree old(model);
  if (old.Parse(kMaxJSONDepth, kMaxJSONLikeTokens) != LikeTree::Parsed::kOk) return ErrJSONModelUnusable;
  return LikeWriter(old, sent).Write();
}

}  // namespace qel
