#include "common/segmenter.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"

// The embedded data (cmake/SegDict.cmake), each followed by a NUL byte.
extern "C" {
extern const char qel_segdict_begin[];
extern const char qel_segdict_end[];
extern const char qel_stopwords_begin[];
extern const char qel_stopwords_end[];
}

namespace qel {

namespace {

// The log probability of what the model has never seen.
constexpr double kMinLogP = -3.14e100;
// The unpacked dictionary is about 7 MB; a blob claiming far more is broken.
constexpr uint64_t kMaxUnpacked = 64u << 20;

enum State { kBegin = 0, kEnd = 1, kMiddle = 2, kSingle = 3 };
// The states each state may follow.
constexpr std::array<std::array<int, 2>, 4> kPrevStates = {{
    {kEnd, kSingle},    // Begin
    {kBegin, kMiddle},  // End
    {kMiddle, kBegin},  // Middle
    {kSingle, kEnd},    // Single
}};

int StateIndex(std::string_view s) {
  if (s == "B") return kBegin;
  if (s == "E") return kEnd;
  if (s == "M") return kMiddle;
  if (s == "S") return kSingle;
  return -1;
}

struct Entry {
  std::string_view word;
  double logp = 0;       // log(frequency / total); only for words
  bool is_word = false;  // frequency above zero
};

// FNV-1a, fed a piece at a time so that a prefix's hash extends to the
// next character's.
constexpr uint64_t kHashStart = 1469598103934665603ull;
inline uint64_t HashMore(uint64_t h, std::string_view bytes) {
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Every word of the dictionary and every prefix of one (at code point
// boundaries), in one open-addressing table: the word graph grows a word
// one character at a time for as long as the text so far is a prefix.
class PrefixTable {
 public:
  // 32 bytes, aligned: one cache line holds two. Keys of up to 16 bytes
  // (five Han characters) are compared in the slot itself.
  struct alignas(32) Slot {
    char key[16];
    uint32_t tag = 0;  // upper half of the hash
    float logp = 0;    // for words
    uint32_t off = 0;  // the bytes, in the dictionary text
    uint16_t len = 0;  // 0: empty slot
    bool is_word = false;
  };
  static constexpr size_t kInline = sizeof(Slot::key);

  void Reset(size_t keys) {
    size_t cap = 16;
    while (cap < keys + keys / 2) cap <<= 1;
    slots_ = AllocateSlots(cap);
    mask_ = slots_ ? cap - 1 : 0;
    words_ = 0;
    // About 16 bits per key: most texts that are no key stop here, in a
    // bitmap that stays in the cache, instead of at an empty slot.
    filter_bits_ = 1024;
    while (filter_bits_ < keys * 16) filter_bits_ <<= 1;
    filter_.assign(filter_bits_ / 64, 0);
  }

  // Adds key (a view into base) unless present; returns its slot.
  Slot& Insert(const char* base, std::string_view key, uint64_t h) {
    const uint64_t bit = FilterBit(h);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    Slot* s = Probe(base, key, h);
    if (s->len == 0) {
      s->off = static_cast<uint32_t>(key.data() - base);
      s->len = static_cast<uint16_t>(key.size());
      s->tag = static_cast<uint32_t>(h >> 32);
      std::memcpy(s->key, key.data(), std::min(key.size(), kInline));
    }
    return *s;
  }

  bool ok() const { return slots_ != nullptr; }

  void Prefetch(uint64_t h) const {
    if (!slots_) return;
    __builtin_prefetch(&slots_[h & mask_]);
    __builtin_prefetch(&filter_[FilterBit(h) / 64]);
  }

  const Slot* Find(const char* base, std::string_view key, uint64_t h) const {
    if (!slots_) return nullptr;
    const uint64_t bit = FilterBit(h);
    if ((filter_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return nullptr;
    const Slot* s = const_cast<PrefixTable*>(this)->Probe(base, key, h);
    return s->len == 0 ? nullptr : s;
  }

 private:
  uint64_t FilterBit(uint64_t h) const { return (h >> 24) & (filter_bits_ - 1); }

  // The slot holding key, or the empty slot where it would go.
  Slot* Probe(const char* base, std::string_view key, uint64_t h) {
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.len == 0) return &s;
      if (s.tag != tag || s.len != key.size()) continue;
      const char* bytes = key.size() <= kInline ? s.key : base + s.off;
      if (std::memcmp(bytes, key.data(), key.size()) == 0) return &s;
    }
  }

 public:
  size_t words_ = 0;

 private:
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  using Slots = std::unique_ptr<Slot[], Free>;

  // Zeroed slots (an all-zero slot is empty), on huge pages where the
  // kernel gives them: look-ups land anywhere in the table, and with 4 KB
  // pages nearly each one would miss the TLB as well as the cache.
  static Slots AllocateSlots(size_t n) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = (n * sizeof(Slot) + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, bytes);
    if (p == nullptr) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint; failure only costs speed
    std::memset(p, 0, bytes);
    return Slots(static_cast<Slot*>(p));
  }

  Slots slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> filter_;
  uint64_t filter_bits_ = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool IsWordPunct(char32_t c) {
  return c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' || c == '-';
}

using utf8::IsLetterOrDigit;

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Characters that form blocks the word graph cuts.
bool IsBlockChar(char32_t c) { return utf8::IsHan(c) || IsLetterOrDigit(c) || IsWordPunct(c); }

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Splits "a\tb\tc" into at most n fields.
size_t Fields(std::string_view line, std::string_view* out, size_t n) {
  size_t count = 0;
  while (count < n) {
    const size_t tab = line.find('\t');
    out[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return count;
}

bool ParseDouble(std::string_view s, double* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A block of text decoded into code points with their byte offsets
// (offsets[i] is where code point i starts; offsets[n] is the block's end).
struct Block {
  std::string_view text;  // the whole input
  std::vector<char32_t> cps;
  std::vector<uint32_t> offsets;
  // Scratch of the route, kept from block to block.
  mutable std::vector<double> route;
  mutable std::vector<uint32_t> best_end;

  size_t size() const { return cps.size(); }
  std::string_view Span(size_t from, size_t to) const {
    return text.substr(offsets[from], offsets[to] - offsets[from]);
  }
};

}  // namespace

// What the dictionary says of one character of the Basic Multilingual
// Plane: looked up in a small array, as the first step of every word.
struct CharInfo {
  float logp = 0;
  bool is_word = false;
  bool starts_longer = false;  // some longer word begins with it
};

struct Segmenter::Impl {
  std::string data;  // the unpacked dictionary; the table points into it
  PrefixTable table;
  std::vector<CharInfo> bmp;  // by code point, below U+10000
  double log_total = 0;
  std::array<double, 4> start{kMinLogP, kMinLogP, kMinLogP, kMinLogP};
  std::array<std::array<double, 4>, 4> trans{};
  std::unordered_map<char32_t, std::array<double, 4>> emit;
  std::unordered_set<std::string, StringHash, std::equal_to<>> stop;

  Impl() {
    for (auto& row : trans) row.fill(kMinLogP);
  }

  bool HasWord(std::string_view word) const {
    const PrefixTable::Slot* s = table.Find(data.data(), word, HashMore(kHashStart, word));
    return s != nullptr && s->is_word;
  }

  Error Load(std::string_view blob);
  void CutBlock(const Block& b, bool hmm, std::vector<std::string_view>& out) const;
  void CutSingles(const Block& b, size_t from, size_t to, bool hmm, std::vector<std::string_view>& out) const;
  void CutHan(const Block& b, size_t from, size_t to, std::vector<std::string_view>& out) const;
};

Error Segmenter::Impl::Load(std::string_view blob) {
  if (blob.size() < 8) return Error::New("segmenter dictionary: blob too short");
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<unsigned char>(blob[i])) << (8 * i);
  if (size == 0 || size > kMaxUnpacked) return Error::New("segmenter dictionary: bad size");
  std::string text(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &got, reinterpret_cast<const Bytef*>(blob.data() + 8),
                 static_cast<uLong>(blob.size() - 8)) != Z_OK ||
      got != size) {
    return Error::New("segmenter dictionary: corrupt data");
  }
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || lines[0] != "#qelseg 1") return Error::New("segmenter dictionary: unknown format");

  std::vector<Entry> words;
  words.reserve(lines.size());
  std::array<double, 4> start_p = start;
  auto trans_p = trans;
  std::unordered_map<char32_t, std::array<double, 4>> emit_p;
  double total = 0;
  std::string_view section;
  std::string_view f[3];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line[0] == '#') {
      section = line.substr(1);
      continue;
    }
    const size_t n = Fields(line, f, 3);
    if (section == "dict" && n == 2) {
      uint64_t freq = 0;
      auto r = std::from_chars(f[1].data(), f[1].data() + f[1].size(), freq);
      if (r.ec != std::errc() || f[0].empty()) return Error::New("segmenter dictionary: bad word line");
      if (!words.empty() && !(words.back().word < f[0])) return Error::New("segmenter dictionary: not sorted");
      words.push_back(Entry{f[0], static_cast<double>(freq), freq > 0});
      total += static_cast<double>(freq);
    } else if (section == "start" && n == 2) {
      const int s = StateIndex(f[0]);
      if (s < 0 || !ParseDouble(f[1], &start_p[s])) return Error::New("segmenter dictionary: bad start line");
    } else if (section == "trans" && n == 3) {
      const int a = StateIndex(f[0]);
      const int b = StateIndex(f[1]);
      if (a < 0 || b < 0 || !ParseDouble(f[2], &trans_p[a][b])) {
        return Error::New("segmenter dictionary: bad transition line");
      }
    } else if (section == "emit" && n == 3) {
      const int s = StateIndex(f[0]);
      uint32_t cp = 0;
      auto r = std::from_chars(f[1].data(), f[1].data() + f[1].size(), cp, 16);
      double p = 0;
      if (s < 0 || r.ec != std::errc() || !ParseDouble(f[2], &p)) {
        return Error::New("segmenter dictionary: bad emission line");
      }
      auto [it, fresh] = emit_p.try_emplace(cp);
      if (fresh) it->second.fill(kMinLogP);
      it->second[s] = p;
    } else {
      return Error::New("segmenter dictionary: unexpected line");
    }
  }
  if (words.empty() || total <= 0) return Error::New("segmenter dictionary: no words");

  const double log_sum = std::log(total);
  PrefixTable new_table;
  new_table.Reset(words.size() + words.size() / 4);
  if (!new_table.ok()) return Error::New("segmenter dictionary: out of memory");
  std::vector<CharInfo> new_bmp(0x10000);
  // Each word's own slot is fetched a few words ahead (its shorter
  // prefixes mostly came with the words before it).
  constexpr size_t kAhead = 16;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w + kAhead < words.size()) new_table.Prefetch(HashMore(kHashStart, words[w + kAhead].word));
    const Entry& e = words[w];
    if (e.word.size() > UINT16_MAX) continue;
    size_t first_len = 0;
    const char32_t first = utf8::DecodeRune(e.word, &first_len);
    if (first < 0x10000 && first_len > 0) {
      CharInfo& ci = new_bmp[first];
      if (first_len < e.word.size()) {
        ci.starts_longer = true;
      } else if (e.is_word) {
        ci.is_word = true;
        ci.logp = static_cast<float>(std::log(e.logp) - log_sum);
      }
    }
    uint64_t h = kHashStart;
    for (size_t i = 0; i < e.word.size();) {
      size_t len = 0;
      utf8::DecodeRune(e.word.substr(i), &len);
      const std::string_view piece = e.word.substr(i, len == 0 ? 1 : len);
      h = HashMore(h, piece);
      i += piece.size();
      PrefixTable::Slot& slot = new_table.Insert(text.data(), e.word.substr(0, i), h);
      if (i == e.word.size() && e.is_word) {
        slot.is_word = true;
        slot.logp = static_cast<float>(std::log(e.logp) - log_sum);
        ++new_table.words_;
      }
    }
  }
  // The views stay valid: moving the string keeps its heap buffer.
  data = std::move(text);
  log_total = log_sum;
  table = std::move(new_table);
  bmp = std::move(new_bmp);
  start = start_p;
  trans = trans_p;
  emit = std::move(emit_p);
  return Error();
}

// The most probable route through the block's word graph, then the runs of
// single characters it leaves, grouped.
void Segmenter::Impl::CutBlock(const Block& b, bool hmm, std::vector<std::string_view>& out) const {
  const size_t n = b.size();
  std::vector<double>& route = b.route;
  std::vector<uint32_t>& best_end = b.best_end;
  route.assign(n + 1, 0);
  best_end.assign(n + 1, 0);
  const double single_logp = -log_total;
  for (size_t k = n; k-- > 0;) {
    // The next step's first look-up (the pair starting one character back)
    // is fetched while this one runs.
    if (k > 0 && b.cps[k - 1] < 0x10000 && !bmp.empty() && bmp[b.cps[k - 1]].starts_longer) {
      table.Prefetch(HashMore(kHashStart, b.Span(k - 1, k + 1)));
    }
    // The edge of the character itself, whether or not it is a word.
    double best = single_logp + route[k + 1];
    size_t end = k + 1;
    size_t j = k;
    uint64_t h = kHashStart;
    bool longer = true;
    if (b.cps[k] < 0x10000 && !bmp.empty()) {
      const CharInfo& ci = bmp[b.cps[k]];
      if (ci.is_word) best = ci.logp + route[k + 1];
      longer = ci.starts_longer;
      h = HashMore(h, b.Span(k, k + 1));
      j = k + 1;
    }
    if (longer) {
      for (; j < n; ++j) {
        h = HashMore(h, b.Span(j, j + 1));
        const PrefixTable::Slot* e = table.Find(data.data(), b.Span(k, j + 1), h);
        if (e == nullptr) break;  // no word goes on this way
        if (!e->is_word) continue;
        const double p = e->logp + route[j + 1];
        if (j == k) {
          best = p;              // the character is a word: its own frequency
        } else if (p >= best) {  // ties go to the longer word
          best = p;
          end = j + 1;
        }
      }
    }
    route[k] = best;
    best_end[k] = static_cast<uint32_t>(end);
  }

  size_t pending = n;  // start of the run of single characters, n when none
  for (size_t x = 0; x < n;) {
    const size_t y = best_end[x];
    if (y - x == 1) {
      if (pending == n) pending = x;
    } else {
      if (pending != n) CutSingles(b, pending, x, hmm, out);
      pending = n;
      out.push_back(b.Span(x, y));
    }
    x = y;
  }
  if (pending != n) CutSingles(b, pending, n, hmm, out);
}

// A run of characters the route took one by one: one character, or a
// dictionary word, comes out as it is (a word as its characters); else Han
// runs go through the model and the rest keeps letter-and-digit runs whole
// ("3.5%" included).
void Segmenter::Impl::CutSingles(const Block& b, size_t from, size_t to, bool hmm,
                                 std::vector<std::string_view>& out) const {
  if (to - from == 1) {
    out.push_back(b.Span(from, to));
    return;
  }
  const bool whole_word = HasWord(b.Span(from, to));
  for (size_t i = from; i < to;) {
    const char32_t c = b.cps[i];
    if (utf8::IsHan(c)) {
      size_t j = i + 1;
      while (j < to && utf8::IsHan(b.cps[j])) ++j;
      if (hmm && !whole_word) {
        CutHan(b, i, j, out);
      } else {
        for (size_t k = i; k < j; ++k) out.push_back(b.Span(k, k + 1));
      }
      i = j;
    } else if (IsLetterOrDigit(c) && !whole_word) {
      size_t j = i + 1;
      while (j < to && !utf8::IsHan(b.cps[j]) && IsLetterOrDigit(b.cps[j])) ++j;
      if (j + 1 < to && b.cps[j] == '.' && IsAsciiDigit(b.cps[j + 1])) {
        j += 2;
        while (j < to && IsAsciiDigit(b.cps[j])) ++j;
      }
      if (j < to && b.cps[j] == '%') ++j;
      out.push_back(b.Span(i, j));
      i = j;
    } else {
      out.push_back(b.Span(i, i + 1));
      ++i;
    }
  }
}

// Viterbi over Begin/Middle/End/Single for a run of Han characters.
void Segmenter::Impl::CutHan(const Block& b, size_t from, size_t to, std::vector<std::string_view>& out) const {
  const size_t n = to - from;
  if (n == 1) {
    out.push_back(b.Span(from, to));
    return;
  }
  static const std::array<double, 4> kUnseen = {kMinLogP, kMinLogP, kMinLogP, kMinLogP};
  auto emission = [&](char32_t c) -> const std::array<double, 4>& {
    auto it = emit.find(c);
    return it == emit.end() ? kUnseen : it->second;
  };
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<uint8_t, 4>> back(n);
  const auto& e0 = emission(b.cps[from]);
  for (int s = 0; s < 4; ++s) v[0][s] = start[s] + e0[s];
  for (size_t t = 1; t < n; ++t) {
    const auto& et = emission(b.cps[from + t]);
    for (int s = 0; s < 4; ++s) {
      const int p0 = kPrevStates[s][0];
      const int p1 = kPrevStates[s][1];
      const double a = v[t - 1][p0] + trans[p0][s];
      const double c = v[t - 1][p1] + trans[p1][s];
      v[t][s] = (a >= c ? a : c) + et[s];
      back[t][s] = static_cast<uint8_t>(a >= c ? p0 : p1);
    }
  }
  // A word ends at the last character: its state is End or Single.
  int state = v[n - 1][kSingle] >= v[n - 1][kEnd] ? kSingle : kEnd;
  std::vector<uint8_t> path(n);
  for (size_t t = n; t-- > 0;) {
    path[t] = static_cast<uint8_t>(state);
    if (t > 0) state = back[t][state];
  }
  size_t begin = 0;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (path[i]) {
      case kBegin:
        begin = i;
        break;
      case kEnd:
        out.push_back(b.Span(from + begin, from + i + 1));
        next = i + 1;
        break;
      case kSingle:
        out.push_back(b.Span(from + i, from + i + 1));
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < n) out.push_back(b.Span(from + next, to));
}

Segmenter::Segmenter() : impl_(std::make_unique<Impl>()) {}
Segmenter::~Segmenter() = default;

Error Segmenter::LoadDictionary(std::string_view blob) { return impl_->Load(blob); }

Error Segmenter::LoadStopWords(std::string_view text) {
  std::unordered_set<std::string, StringHash, std::equal_to<>> stop;
  for (std::string_view line : SplitLines(text)) {
    line = utf8::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    stop.emplace(line);
  }
  if (stop.empty()) return Error::New("segmenter stop words: empty list");
  impl_->stop = std::move(stop);
  return Error();
}

std::vector<std::string_view> Segmenter::Cut(std::string_view text, bool hmm) const {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 3 + 1);
  Block block;
  block.text = text;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    const char32_t c = utf8::DecodeRune(text.substr(i), &len);
    const bool valid = !(c == utf8::kRuneError && len == 1);
    if (!valid || !IsBlockChar(c)) {
      // "\r\n" stays together; everything else outside blocks goes alone.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') len = 2;
      out.push_back(text.substr(i, len));
      i += len;
      continue;
    }
    block.cps.clear();
    block.offsets.clear();
    while (i < text.size()) {
      const char32_t d = utf8::DecodeRune(text.substr(i), &len);
      if ((d == utf8::kRuneError && len == 1) || !IsBlockChar(d)) break;
      block.cps.push_back(d);
      block.offsets.push_back(static_cast<uint32_t>(i));
      i += len;
    }
    block.offsets.push_back(static_cast<uint32_t>(i));
    impl_->CutBlock(block, hmm, out);
  }
  return out;
}

std::vector<std::string_view> Segmenter::CutForSearch(std::string_view text, bool hmm) const {
  std::vector<std::string_view> words = Cut(text, hmm);
  std::vector<std::string_view> out;
  out.reserve(words.size() + words.size() / 4);
  std::vector<size_t> offs;
  for (std::string_view w : words) {
    // Only words of three characters or more hold sub-words.
    size_t chars = 0;
    for (char c : w) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < 3) {
      out.push_back(w);
      continue;
    }
    offs.clear();
    for (size_t i = 0; i < w.size();) {
      size_t len = 0;
      utf8::DecodeRune(w.substr(i), &len);
      offs.push_back(i);
      i += len == 0 ? 1 : len;
    }
    offs.push_back(w.size());
    const size_t n = offs.size() - 1;
    for (size_t g : {size_t{2}, size_t{3}}) {
      if (n <= g) continue;
      for (size_t i = 0; i + g <= n; ++i) {
        std::string_view gram = w.substr(offs[i], offs[i + g] - offs[i]);
        if (impl_->HasWord(gram)) out.push_back(gram);
      }
    }
    out.push_back(w);
  }
  return out;
}

bool Segmenter::IsStopWord(std::string_view word) const { return impl_->stop.find(word) != impl_->stop.end(); }

bool Segmenter::HasWord(std::string_view word) const { return impl_->HasWord(word); }

size_t Segmenter::WordCount() const { return impl_->table.words_; }

size_t Segmenter::StopWordCount() const { return impl_->stop.size(); }

std::string_view EmbeddedSegDict() {
  return std::string_view(qel_segdict_begin, static_cast<size_t>(qel_segdict_end - qel_segdict_begin));
}

std::string_view EmbeddedStopWords() {
  return std::string_view(qel_stopwords_begin, static_cast<size_t>(qel_stopwords_end - qel_stopwords_begin));
}

}  // namespace qel
