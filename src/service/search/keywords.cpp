#include "service/search/keywords.h"

#include <malloc.h>

#include <cstdio>
#include <unordered_set>
#include <utility>

#include "common/logger.h"
#include "common/utf8.h"

namespace qel {

namespace {

constexpr size_t kMaxTerms = 12;

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII white space as regular expressions' \s.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view kYear = "年";
constexpr std::string_view kMonth = "月";

// Matches "(\d{4})\s*年\s*(\d{1,2})\s*月" at s[i]; sets the year, the month
// digits and the end of the match.
bool MatchMonth(std::string_view s, size_t i, std::string_view* year, std::string_view* month, size_t* end) {
  if (i + 4 > s.size()) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (!IsDigit(s[i + k])) return false;
  }
  size_t p = i + 4;
  while (p < s.size() && IsBlank(s[p])) ++p;
  if (s.substr(p, kYear.size()) != kYear) return false;
  p += kYear.size();
  while (p < s.size() && IsBlank(s[p])) ++p;
  size_t digits = 0;
  while (digits < 2 && p + digits < s.size() && IsDigit(s[p + digits])) ++digits;
  // Two digits first, then one (a two-digit month that is not followed by
  // 月 may still have a one-digit one that is not: "2024年123月" has none).
  for (size_t n = digits; n >= 1; --n) {
    size_t q = p + n;
    while (q < s.size() && IsBlank(s[q])) ++q;
    if (s.substr(q, kMonth.size()) == kMonth) {
      *year = s.substr(i, 4);
      *month = s.substr(p, n);
      *end = q + kMonth.size();
      return true;
    }
  }
  return false;
}

bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name written with punctuation, as the full-text index keeps it
// (models/fts_tokenizer.h), starting at q[i] where no letter, digit or "."
// stands before: an optional ".", letters and digits, more of them each
// after one ".", and an optional "++" or "#"; it must hold a "." or end in
// one of those, and no letter or digit may follow. The end, or 0.
size_t CompoundAt(std::string_view q, size_t i) {
  if (i > 0 && (IsAsciiAlnum(q[i - 1]) || q[i - 1] == '.')) return 0;
  size_t p = i;
  bool marked = false;
  if (p < q.size() && q[p] == '.') {
    ++p;
    marked = true;
  }
  const auto word = [&] {
    const size_t from = p;
    while (p < q.size() && IsAsciiAlnum(q[p])) ++p;
    return p > from;
  };
  if (!word()) return 0;
  while (p + 1 < q.size() && q[p] == '.' && IsAsciiAlnum(q[p + 1])) {
    ++p;
    word();
    marked = true;
  }
  if (q.substr(p, 2) == "++") {
    p += 2;
    marked = true;
  } else if (p < q.size() && q[p] == '#') {
    ++p;
    marked = true;
  }
  if (!marked || (p < q.size() && (IsAsciiAlnum(q[p]) || q[p] == '+' || q[p] == '#'))) return 0;
  return p;
}

class TermList {
 public:
  // False when term is empty or already listed.
  bool Add(std::string term) {
    if (term.empty() || !seen_.insert(term).second) return false;
    terms_.push_back(std::move(term));
    return true;
  }
  size_t size() const { return terms_.size(); }
  std::vector<std::string> Take() { return std::move(terms_); }

 private:
  std::vector<std::string> terms_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::shared_ptr<const Segmenter> LoadKeywordSegmenter() {
  auto seg = std::make_shared<Segmenter>();
  if (Error err = seg->LoadDictionary(EmbeddedSegDict())) QLOG("[search] load segmenter dictionary: %v", err);
  if (Error err = seg->LoadStopWords(EmbeddedStopWords())) QLOG("[search] load segmenter stop words: %v", err);
  return seg;
}

KeywordSegCache::KeywordSegCache(Clock clock, ArmTimer arm, Loader load)
    : clock_(std::move(clock)), arm_(std::move(arm)), load_(std::move(load)) {}

std::shared_ptr<const Segmenter> KeywordSegCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  last_use_ = clock_();
  if (!seg_) {
    const auto start = std::chrono::steady_clock::now();
    seg_ = load_();
    malloc_trim(0);
    QLOG("[search] segmenter dictionary and stop words loaded in %dms (unloaded after %dm idle)", MillisSince(start),
         static_cast<int64_t>(kKeywordSegIdle.count()));
  }
  if (!armed_ || last_use_ - armed_at_ >= kKeywordSegRearmSlack) {
    armed_ = true;
    armed_at_ = last_use_;
    arm_(kKeywordSegIdle, [this] { UnloadIdle(); });
  }
  return seg_;
}

void KeywordSegCache::UnloadIdle() {
  std::shared_ptr<const Segmenter> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;  // the timer has fired: the next use arms it again
    // The last use came at most the slack after the timer was armed.
    if (!seg_ || clock_() - last_use_ < kKeywordSegIdle - kKeywordSegRearmSlack) return;
    dropped = std::move(seg_);
    seg_.reset();
  }
  // Freed here, outside the lock, unless a caller still holds it.
  dropped.reset();
  malloc_trim(0);
  QLOG("[search] segmenter dictionary unloaded after %dm idle", static_cast<int64_t>(kKeywordSegIdle.count()));
}

bool KeywordSegCache::Loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seg_ != nullptr;
}

KeywordSegCache& ProcessKeywordSegCache() {
  // keywordSegTimer: the pending idle check; replaced by a use (at most once
  // a second), never stopped. Touched only from inside KeywordSegCache::Get,
  // under its lock.
  static TaskHandle* timer = new TaskHandle;
  static KeywordSegCache* cache = new KeywordSegCache([] { return std::chrono::steady_clock::now(); },
                                                      [](std::chrono::milliseconds delay, std::function<void()> fire) {
                                                        timer->Cancel();
                                                        *timer =
                                                            BackgroundExecutor().PostDelayed(delay, std::move(fire));
                                                      },
                                                      LoadKeywordSegmenter);
  return *cache;
}

std::shared_ptr<const Segmenter> keywordSeg() { return ProcessKeywordSegCache().Get(); }

bool hasLetterOrDigit(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(text.substr(i), &len);
    if (utf8::IsLetterOrDigit(r) && !(r == utf8::kRuneError && len == 1)) return true;
    i += len;
  }
  return false;
}

std::vector<std::string> ExtractKeywords(std::string_view query) {
  std::shared_ptr<const Segmenter> seg = keywordSeg();
  return ExtractKeywordsWith(*seg, query);
}

std::vector<std::string> ExtractKeywordsWith(const Segmenter& seg, std::string_view query) {
  TermList terms;
  for (size_t i = 0; i < query.size();) {
    std::string_view year, month;
    size_t end = 0;
    if (!MatchMonth(query, i, &year, &month, &end)) {
      ++i;
      continue;
    }
    const int m = month.size() == 1 ? month[0] - '0' : (month[0] - '0') * 10 + (month[1] - '0');
    char buf[16];
    std::snprintf(buf, sizeof buf, "-%02d", m);
    terms.Add(std::string(year) + buf);
    i = end;
  }
  // Word terms: the segmenter's words of the text between names written
  // with punctuation ("C++", ".NET", "node.js"), which are terms as written.
  const auto add = [&](std::string_view token) {
    token = utf8::TrimSpace(token);
    if (utf8::RuneCount(token) < 2 || seg.IsStopWord(token) || !hasLetterOrDigit(token)) return false;
    return terms.Add(std::string(token)) && terms.size() >= kMaxTerms;
  };
  size_t piece = 0;
  for (size_t i = 0; i <= query.size(); ++i) {
    const size_t end = i < query.size() ? CompoundAt(query, i) : 0;
    if (end == 0 && i < query.size()) continue;
    for (std::string_view token : seg.CutForSearch(query.substr(piece, i - piece), true)) {
      if (add(token)) return terms.Take();
    }
    if (end == 0) break;
    if (add(query.substr(i, end - i))) return terms.Take();
    piece = end;
    i = end - 1;
  }
  return terms.Take();
}

}  // namespace qel
