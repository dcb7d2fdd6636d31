// Values: accessors that never fail, resolution of indirect references
// (objects at file offsets and inside object streams), PDF text strings and
// the text form of objects.
#include <algorithm>
#include <cstdio>
#include <set>

#include "common/utf8.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

// PDFDocEncoding; 0 marks the codes without a character.
const char32_t* pdfDocCodes() {
  // Built on the first call, and the language makes that initialization run once even with several
  // threads. It starts as the identity, then clears codes without a character and overwrites those
  // that differ from Latin-1. Tab, line feed and carriage return keep their own values.
  static const auto table = [] {
    static char32_t t[256];
    for (int i = 0; i < 256; ++i) t[i] = static_cast<char32_t>(i);
    for (int i : {0,    1,    2,    3,    4,    5,    6,    7,    8,    0x0B, 0x0C, 0x0E,
                  0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x7F, 0x9F, 0xAD}) {
      t[i] = 0;
    }
    const char32_t low[] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
    for (int i = 0; i < 8; ++i) t[0x18 + i] = low[i];
    const char32_t high[] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
                             0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
                             0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E};
    // Fills 0x80 to 0x9E. The next code, 0x9F, stays 0 from the list above.
    for (int i = 0; i < 31; ++i) t[0x80 + i] = high[i];
    t[0xA0] = 0x20AC;
    return t;
  }();
  return table;
}

// Escapes a string for display. Valid UTF-8 is copied as it is, while control characters and bytes
// that are not UTF-8 become escapes, so the result stays on one line.
std::string quote(std::string_view s) {
  std::string q = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(s.substr(i), &len);
    // The length tells a bad byte from a real U+FFFD: the byte 0xFF decodes with length 1 and is
    // written as \xff, while an encoded U+FFFD takes three bytes and is copied.
    if (r == utf8::kRuneError && len == 1) {
      q += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      q += '\\';
      q += static_cast<char>(r);
    } else if (r == '\n') {
      q += "\\n";
    } else if (r == '\r') {
      q += "\\r";
    } else if (r == '\t') {
      q += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      q += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else {
      q.append(s.substr(i, len));
    }
    i += len;
  }
  return q + "\"";
}

// %g keeps six significant digits and drops trailing zeros: 0.5 stays 0.5, and 1234567 becomes
// 1.23457e+06. The text is for display, not for reading the number back.
std::string formatReal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

}  // namespace

// The index is the position of the held type in the object's variant, so this list has to follow
// the order of the alternatives. Value::Kind and holdsValue use the same numbers and must change
// with it.
std::string kindName(const object& x) {
  static const char* names[] = {"nil",        "bool",        "int64",    "float64",   "string",
                                "pdf.name",   "pdf.keyword", "pdf.dict", "pdf.array", "pdf.objptr",
                                "pdf.objdef", "pdf.stream",  "error",    "EOF"};
  return names[x.v.index()];
}

// Converts to UTF-8, or sets ok to false and returns an empty string at the first code without a
// character. ok must not be null. An empty input succeeds.
std::string pdfDocDecode(std::string_view s, bool* ok) {
  const char32_t* t = pdfDocCodes();
  bool ascii = true;
  for (unsigned char c : s) {
    if (t[c] == 0) {
      *ok = false;
      return std::string();
    }
    // Plain ASCII can be returned unchanged. Codes from 0x80 up cannot, even where the table maps
    // them to themselves: 0xE9 is one byte here and two in UTF-8. The second test catches low
    // codes such as 0x18, which stand for accents.
    if (c >= 0x80 || t[c] != c) ascii = false;
  }
  *ok = true;
  if (ascii) return std::string(s);
  std::string out;
  for (unsigned char c : s) utf8::AppendRune(out, t[c]);
  return out;
}

// Reads UTF-16 after the byte order mark FE FF, otherwise PDFDocEncoding, and falls back to the
// raw bytes. With an odd length the mark does not count: FE FF 00 41 00 is tried as
// PDFDocEncoding, fails on the zero byte and comes back unchanged.
std::string textString(std::string_view s) {
  if (s.size() >= 2 && s.size() % 2 == 0 && static_cast<unsigned char>(s[0]) == 0xFE &&
      static_cast<unsigned char>(s[1]) == 0xFF) {
    return utf16Decode(s.substr(2));
  }
  bool ok = false;
  std::string d = pdfDocDecode(s, &ok);
  return ok ? d : std::string(s);
}

// Walks nested dictionaries and arrays recursively. References are printed as "5 0 R" and not
// followed, so objects that refer to each other do not cause endless recursion. A dictionary
// prints in key order, for example <</N 3 /Type /Page>>.
std::string objectString(const object& x) {
  struct visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatReal(d); }
    std::string operator()(const std::string& s) const { return quote(textString(s)); }
    std::string operator()(const name& n) const { return "/" + n.s; }
    std::string operator()(const keyword& k) const { return k.s; }
    std::string operator()(const std::shared_ptr<dict>& d) const {
      std::string out = "<<";
      bool first = true;
      for (const auto& [k, v] : d->m) {
        if (!first) out += ' ';
        first = false;
        out += "/" + k + " " + objectString(v);
      }
      return out + ">>";
    }
    std::string operator()(const std::shared_ptr<array>& a) const {
      std::string out = "[";
      for (size_t i = 0; i < a->size(); ++i) {
        if (i) out += ' ';
        out += objectString((*a)[i]);
      }
      return out + "]";
    }
    std::string operator()(const objptr& p) const { return Sprintf("%d %d R", p.id, p.gen); }
    std::string operator()(const std::shared_ptr<objdef>& d) const {
      return Sprintf("{%d %d obj}%s", d->ptr.id, d->ptr.gen, objectString(d->obj));
    }
    std::string operator()(const std::shared_ptr<stream>& s) const {
      return Sprintf("%s@%d", (*this)(s->hdr), s->offset);
    }
    std::string operator()(const failure& f) const { return f.text; }
    std::string operator()(eod) const { return "EOF"; }
  };
  return std::visit(visitor{}, x.v);
}

// Kinds without a public counterpart, such as keywords, references, definitions and failures,
// count as Null, just like a missing value.
ValueKind Value::Kind() const {
  switch (data_.v.index()) {
    case 1:
      return pdf::Bool;
    case 2:
      return pdf::Integer;
    case 3:
      return pdf::Real;
    case 4:
      return pdf::String;
    case 5:
      return pdf::Name;
    case 7:
      return pdf::Dict;
    case 8:
      return pdf::Array;
    case 11:
      return pdf::Stream;
    default:
      return pdf::Null;
  }
}

bool Value::Bool() const {
  const bool* b = data_.get<bool>();
  return b && *b;
}
// A real number is not converted: 3.0 gives 0 here, while Float64 below accepts both number types.
// A result of 0 can also mean a missing value or one of another type.
int64_t Value::Int64() const {
  const int64_t* i = data_.get<int64_t>();
  return i ? *i : 0;
}
double Value::Float64() const {
  if (const double* d = data_.get<double>()) return *d;
  if (const int64_t* i = data_.get<int64_t>()) return static_cast<double>(*i);
  return 0;
}
std::string Value::RawString() const {
  const std::string* s = data_.get<std::string>();
  return s ? *s : std::string();
}
std::string Value::Text() const {
  const std::string* s = data_.get<std::string>();
  return s ? textString(*s) : std::string();
}
// For strings known to be UTF-16 without a byte order mark. An odd length gives an empty string,
// not a partial text.
std::string Value::TextFromUTF16() const {
  const std::string* s = data_.get<std::string>();
  if (!s || s->empty() || s->size() % 2 != 0) return std::string();
  return utf16Decode(*s);
}
std::string Value::Name() const {
  const name* n = data_.get<name>();
  return n ? n->s : std::string();
}

// Returns the entry as stored, with a reference left unresolved, or null if there is none. For a
// stream the lookup goes to its header. The pointer leads into the dictionary and must not outlive
// it.
const object* Value::rawKey(std::string_view key) const {
  const dict* d = nullptr;
  if (const auto* dp = data_.get<std::shared_ptr<dict>>()) d = dp->get();
  if (const auto* sp = data_.get<std::shared_ptr<stream>>()) d = (*sp)->hdr.get();
  return d ? d->find(key) : nullptr;
}

Value Value::Key(std::string_view key) const {
  const object* o = rawKey(key);
  if (!o) return Value();
  // Without a reader a reference cannot be followed and reads as null, while a direct value is
  // still returned. With a reader the lookup may load an object from the file, and resolve raises
  // on some broken ones.
  if (!r_) {
    if (o->get<objptr>()) return Value();
    return Value(nullptr, ptr_, *o);
  }
  return r_->resolve(ptr_, *o);
}

// A value that is neither a dictionary nor a stream gives nullopt, so it can be told from an empty
// dictionary.
std::optional<std::vector<std::string>> Value::Keys() const {
  const dict* d = nullptr;
  if (const auto* dp = data_.get<std::shared_ptr<dict>>()) d = dp->get();
  if (const auto* sp = data_.get<std::shared_ptr<stream>>()) d = (*sp)->hdr.get();
  if (!d) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : d->m) keys.push_back(k);  // the map keeps byte order
  return keys;
}

Value Value::Index(int64_t i) const {
  const auto* a = data_.get<std::shared_ptr<array>>();
  // The range is checked while the index is still signed, so a negative one gives null and is not
  // turned into a huge unsigned number.
  if (!a || i < 0 || i >= static_cast<int64_t>((*a)->size())) return Value();
  const object& o = (**a)[static_cast<size_t>(i)];
  if (!r_) {
    if (o.get<objptr>()) return Value();
    return Value(nullptr, ptr_, o);
  }
  return r_->resolve(ptr_, o);
}

int64_t Value::Len() const {
  const auto* a = data_.get<std::shared_ptr<array>>();
  return a ? static_cast<int64_t>((*a)->size()) : 0;
}

std::string Value::String() const { return objectString(data_); }

Value Reader::Trailer() const { return Value(this, trailerptr, object{trailer}); }

namespace {

// Whether `x` is what a Value stands for (null, a boolean, a number, a
// string, a name, a dictionary, an array or a stream) rather than a keyword,
// a reference, a definition or a failure.
bool holdsValue(const object& x) {
  switch (x.v.index()) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
      return true;
    default:
      return false;
  }
}

// Object streams inside object streams, or lengths stored in the stream
// they measure, must not recurse without end.
constexpr int kMaxResolveDepth = 16;
// Counted per thread, so readers working in parallel do not use up each other's depth.
thread_local int resolveNesting = 0;

struct nestGuard {
  nestGuard() {
    if (++resolveNesting > kMaxResolveDepth) {
      // A constructor that throws gets no destructor call, so the count has to be taken back here.
      // Otherwise each refusal would lower the depth left to this thread for good.
      --resolveNesting;
      Raise("cannot find object in stream");
    }
  }
  ~nestGuard() { --resolveNesting; }
};

}  // namespace

// Reads an object stream into its decoded bytes and its list of number and offset pairs, for
// resolve to search. Streams with an identity are cached under it, and those with the empty one
// are parsed anew on each call.
std::shared_ptr<const Reader::objStm> Reader::objectStream(const Value& s) const {
  if (s.Kind() != Stream) Raise("not a stream");
  if (s.Key("Type").Name() != "ObjStm") Raise("not an object stream");
  const auto& strm = *s.raw().get<std::shared_ptr<stream>>();
  objptr id = strm->ptr;
  {
    // The lock covers just the lookup. Key below can call resolve, which takes the same mutex, and
    // a std::mutex must not be locked twice by one thread. Two threads may therefore parse the
    // same stream; the later result replaces the cached one, and shared ownership keeps the
    // earlier one valid.
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = objStms_.find(id);
    if (it != objStms_.end() && id != objptr{}) return it->second;
  }
  int64_t first = s.Key("First").Int64();
  if (first == 0) Raise("missing First");
  int64_t n = s.Key("N").Int64();
  auto os = std::make_shared<objStm>();
  os->first = first;
  Source src = s.Reader();
  char chunk[4096];
  for (;;) {
    ptrdiff_t got = src(chunk, sizeof chunk);
    if (got <= 0) break;
    os->data.append(chunk, static_cast<size_t>(got));
  }
  buffer b(MemorySource(os->data), 0);
  b.allowEOF = true;
  // N comes from the file and is used as a limit, not as a size to allocate: a count that is too
  // large stops at the end of the data, and a negative one gives no pairs.
  for (int64_t i = 0; i < n; ++i) {
    object a = b.readToken();
    if (a.get<eod>()) break;
    object off = b.readToken();
    if (off.get<eod>()) break;
    const int64_t* ai = a.get<int64_t>();
    const int64_t* oi = off.get<int64_t>();
    // A token that is not an integer counts as 0, so the tokens after it still pair up as number
    // and offset.
    os->pairs.emplace_back(static_cast<uint32_t>(ai ? *ai : 0), oi ? *oi : 0);
  }
  // Remembers where reading stopped, so resolve can refuse offsets that point back into the pair
  // list.
  os->pairsEnd = b.readOffset();
  os->extends = s.Key("Extends");
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (id != objptr{}) objStms_[id] = os;
  return os;
}

// Turns an object into a Value, following a reference through the cross-reference table, either to
// a file offset or into an object stream. References that are out of range, unused or of another
// generation give null. Structural damage, such as a different object at the offset, raises.
Value Reader::resolve(objptr parent, const object& x) const {
  const objptr* p = x.get<objptr>();
  if (!p) return holdsValue(x) ? Value(this, parent, x) : Value();
  objptr ptr = *p;
  if (ptr.id >= table.size()) return Value();
  const xref& e = table[ptr.id];
  // The table holds one generation for each number, so after this check the cache can be keyed by
  // the number alone.
  if (e.ptr != ptr) return Value();
  if (!e.inStream && e.offset == 0) return Value();
  {
    // Looked up before the depth guard, so objects already loaded can be read at the depth limit.
    // The lock is released at the end of the block because the loading below may come back here.
    std::lock_guard<std::mutex> lock(cacheMu_);
    auto it = objects_.find(ptr.id);
    if (it != objects_.end()) return Value(this, ptr, it->second);
  }
  nestGuard guard;
  object obj;
  if (!e.inStream) {
    if (e.offset < 0 || e.offset >= end) return Value();
    // The buffer gets the rest of the file along with its starting offset, so that positions it
    // reports count from the start of the file.
    buffer b(MemorySource(f.substr(static_cast<size_t>(e.offset))), e.offset);
    b.key = key;
    b.useAES = useAES;
    object def = b.readObject();
    if (failed(def)) return Value();
    const auto* d = def.get<std::shared_ptr<objdef>>();
    if (!d) {
      Raise(Sprintf("loading {%d %d}: found %s instead of objdef", ptr.id, ptr.gen, kindName(def)));
    }
    // The object found must carry the number asked for: if the entry for 5 0 leads to "6 0 obj",
    // this raises and does not return the wrong object.
    if ((*d)->ptr != ptr) {
      Raise(Sprintf("loading {%d %d}: found {%d %d}", ptr.id, ptr.gen, (*d)->ptr.id, (*d)->ptr.gen));
    }
    obj = std::move((*d)->obj);
  } else {
    Value s = resolve(parent, object{e.stream});
    std::set<objptr> searched;
    bool found = false;
    for (;;) {
      std::shared_ptr<const objStm> os = objectStream(s);
      const auto& strm = *s.raw().get<std::shared_ptr<stream>>();
      // Remembers the streams already searched, so a chain of Extends that leads back to one of
      // them raises and does not loop.
      searched.insert(strm->ptr);
      for (const auto& [num, off] : os->pairs) {
        if (num != ptr.id) continue;
        // Set before the object is read: the first pair with this number decides. If its offset or
        // content is bad, the result is null, and the streams reached through Extends are not
        // tried.
        found = true;
        // The pair list has been read by then: a target before its end
        // would be a backward seek, and the object is not found.
        if (os->first + off < os->pairsEnd) break;
        // No key is set, unlike for objects at file offsets: PDF encrypts an object stream as a
        // whole, and the strings inside it are not encrypted again.
        buffer b(MemorySource(os->data), 0);
        b.allowEOF = true;
        if (!b.seekForward(os->first + off)) break;
        object o = b.readObject();
        if (!failed(o)) obj = std::move(o);
        break;
      }
      if (found) break;
      if (os->extends.Kind() != Stream) Raise("cannot find object in stream");
      const auto& next = *os->extends.raw().get<std::shared_ptr<stream>>();
      if (searched.count(next->ptr)) Raise("cannot find object in stream");
      s = os->extends;
    }
  }
  // Anything that is not a plain value becomes null, and that null is cached too, so the object is
  // not read again. A load that raised leaves no entry and is tried anew the next time.
  if (!holdsValue(obj)) obj = object{};
  std::lock_guard<std::mutex> lock(cacheMu_);
  // emplace keeps an existing entry if another thread loaded the same object meanwhile. The copy
  // goes to the cache first, since the next line moves obj away.
  objects_.emplace(ptr.id, obj);
  return Value(this, ptr, std::move(obj));
}

}  // namespace qel::pdf
