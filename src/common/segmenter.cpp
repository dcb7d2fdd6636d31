#include "common/segmenter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/segdict_format.h"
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

using segdict::kBegin;
using segdict::kEnd;
using segdict::kMiddle;
using segdict::kMinLogP;
using segdict::kSingle;

// The states each state may follow.
constexpr std::array<std::array<int, 2>, 4> kPrevStates = {{
    {kEnd, kSingle},    // Begin
    {kBegin, kMiddle},  // End
    {kMiddle, kBegin},  // Middle
    {kSingle, kEnd},    // Single
}};

// The prefix table of a packed dictionary (segdict_format.h), read in place.
class PrefixTable {
 public:
  using Slot = segdict::Slot;

  PrefixTable() = default;
  PrefixTable(const segdict::Header& h, const char* base)
      : slots_(reinterpret_cast<const Slot*>(base + h.slots_off)),
        count_(h.slot_count),
        filter_(reinterpret_cast<const uint64_t*>(base + h.filter_off)),
        filter_words_(h.filter_words) {}

  void Prefetch(uint32_t parent, char32_t cp) const {
    if (!slots_) return;
    const uint64_t h = segdict::KeyHash(parent, cp);
    __builtin_prefetch(&slots_[segdict::FirstSlot(h, count_)]);
    __builtin_prefetch(&filter_[segdict::FilterBit(h, filter_words_) / 64]);
  }

  // The key that adds cp to the key in slot parent (segdict::kRoot: cp
  // alone), or null.
  const Slot* Find(uint32_t parent, char32_t cp) const {
    if (!slots_) return nullptr;
    const uint64_t h = segdict::KeyHash(parent, cp);
    const uint64_t bit = segdict::FilterBit(h, filter_words_);
    if ((filter_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return nullptr;
    uint64_t i = segdict::FirstSlot(h, count_);
    for (uint64_t probes = 0; probes < count_; ++probes, i = i + 1 == count_ ? 0 : i + 1) {
      const Slot& s = slots_[i];
      if (s.parent == segdict::kEmpty) return nullptr;
      if (s.parent == parent && s.cp == cp) return &s;
    }
    return nullptr;
  }

  uint32_t Index(const Slot* s) const { return static_cast<uint32_t>(s - slots_); }

 private:
  const Slot* slots_ = nullptr;
  uint64_t count_ = 0;
  const uint64_t* filter_ = nullptr;
  uint64_t filter_words_ = 0;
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

using segdict::CharInfo;

struct Segmenter::Impl {
  // The packed dictionary: the embedded one where it lies, or a copy of a
  // blob that does not start at an address its tables may be read from.
  const char* base = nullptr;
  size_t size = 0;
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(segdict::kAlign)); }
  };
  using Copy = std::unique_ptr<char[], AlignedDelete>;
  Copy copy;
  PrefixTable table;
  const CharInfo* bmp = nullptr;  // by code point, below U+10000
  const segdict::Emission* emit = nullptr;
  size_t emit_count = 0;
  size_t words = 0;
  double log_total = 0;
  std::array<double, 4> start{kMinLogP, kMinLogP, kMinLogP, kMinLogP};
  std::array<std::array<double, 4>, 4> trans{};
  std::unordered_set<std::string, StringHash, std::equal_to<>> stop;

  Impl() {
    for (auto& row : trans) row.fill(kMinLogP);
  }
  ~Impl() { ReleasePages(); }

  bool HasWord(std::string_view word) const {
    const PrefixTable::Slot* s = nullptr;
    uint32_t node = segdict::kRoot;
    for (size_t i = 0; i < word.size();) {
      size_t len = 0;
      const char32_t c = utf8::DecodeRune(word.substr(i), &len);
      if (c == utf8::kRuneError && len == 1) return false;
      if ((s = table.Find(node, c)) == nullptr) return false;
      node = table.Index(s);
      i += len;
    }
    return s != nullptr && s->is_word;
  }

  // The model's emissions of a character (none seen: all kMinLogP).
  const double* Emissions(char32_t c) const {
    static const double kUnseen[4] = {kMinLogP, kMinLogP, kMinLogP, kMinLogP};
    const segdict::Emission* end = emit + emit_count;
    const segdict::Emission* it =
        std::lower_bound(emit, end, c, [](const segdict::Emission& e, char32_t cp) { return e.cp < cp; });
    return it != end && it->cp == c ? it->logp : kUnseen;
  }

  // Gives the pages of the embedded dictionary that were read back to the
  // system: they are the executable's own, read again from its file when
  // the dictionary is next used.
  void ReleasePages() {
    if (base == nullptr || base != qel_segdict_begin) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(base) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(base) + size) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

  Error Load(std::string_view blob);
  void CutBlock(const Block& b, bool hmm, std::vector<std::string_view>& out) const;
  void CutSingles(const Block& b, size_t from, size_t to, bool hmm, std::vector<std::string_view>& out) const;
  void CutHan(const Block& b, size_t from, size_t to, std::vector<std::string_view>& out) const;
};

Error Segmenter::Impl::Load(std::string_view blob) {
  segdict::Header h;
  if (blob.size() < sizeof h) return Error::New("segmenter dictionary: blob too short");
  std::memcpy(&h, blob.data(), sizeof h);
  if (std::memcmp(h.magic, segdict::kMagic, sizeof h.magic) != 0) {
    return Error::New("segmenter dictionary: unknown format");
  }
  // Every section inside the blob, where the tool puts it.
  const auto inside = [&](uint64_t off, uint64_t count, uint64_t item) {
    return off % segdict::kAlign == 0 && off <= blob.size() && count <= (blob.size() - off) / item;
  };
  if (h.size != blob.size() || h.slot_count == 0 || h.slot_count > UINT32_MAX || h.filter_words == 0 ||
      (h.filter_words & (h.filter_words - 1)) != 0 || !inside(h.slots_off, h.slot_count, sizeof(segdict::Slot)) ||
      !inside(h.filter_off, h.filter_words, sizeof(uint64_t)) || !inside(h.chars_off, 0x10000, sizeof(CharInfo)) ||
      !inside(h.emit_off, h.emit_count, sizeof(segdict::Emission)) || h.words == 0) {
    return Error::New("segmenter dictionary: corrupt data");
  }
  Copy aligned;
  const char* at = blob.data();
  if (reinterpret_cast<uintptr_t>(at) % alignof(segdict::Emission) != 0) {
    aligned.reset(new (std::align_val_t(segdict::kAlign)) char[blob.size()]);
    std::memcpy(aligned.get(), blob.data(), blob.size());
    at = aligned.get();
  }
  ReleasePages();
  base = at;
  size = blob.size();
  copy = std::move(aligned);
  table = PrefixTable(h, at);
  bmp = reinterpret_cast<const CharInfo*>(at + h.chars_off);
  emit = reinterpret_cast<const segdict::Emission*>(at + h.emit_off);
  emit_count = h.emit_count;
  words = h.words;
  log_total = h.log_total;
  std::copy(std::begin(h.start), std::end(h.start), start.begin());
  for (int i = 0; i < 4; ++i) std::copy(std::begin(h.trans[i]), std::end(h.trans[i]), trans[i].begin());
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
    if (k > 0 && b.cps[k - 1] < 0x10000 && bmp != nullptr && bmp[b.cps[k - 1]].starts_longer) {
      table.Prefetch(bmp[b.cps[k - 1]].slot, b.cps[k]);
    }
    // The edge of the character itself, whether or not it is a word.
    double best = single_logp + route[k + 1];
    size_t end = k + 1;
    size_t j = k;
    uint32_t node = segdict::kRoot;
    bool longer = true;
    if (b.cps[k] < 0x10000 && bmp != nullptr) {
      const CharInfo& ci = bmp[b.cps[k]];
      if (ci.is_word) best = ci.logp + route[k + 1];
      longer = ci.starts_longer;
      node = ci.slot;
      j = k + 1;
    }
    if (longer) {
      for (; j < n; ++j) {
        const PrefixTable::Slot* e = table.Find(node, b.cps[j]);
        if (e == nullptr) break;  // no word goes on this way
        node = table.Index(e);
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
  auto emission = [&](char32_t c) { return Emissions(c); };
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<uint8_t, 4>> back(n);
  const double* e0 = emission(b.cps[from]);
  for (int s = 0; s < 4; ++s) v[0][s] = start[s] + e0[s];
  for (size_t t = 1; t < n; ++t) {
    const double* et = emission(b.cps[from + t]);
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

size_t Segmenter::WordCount() const { return impl_->words; }

size_t Segmenter::StopWordCount() const { return impl_->stop.size(); }

std::string_view EmbeddedSegDict() {
  return std::string_view(qel_segdict_begin, static_cast<size_t>(qel_segdict_end - qel_segdict_begin));
}

std::string_view EmbeddedStopWords() {
  return std::string_view(qel_stopwords_begin, static_cast<size_t>(qel_stopwords_end - qel_stopwords_begin));
}

}  // namespace qel
