// Keyword extraction: the search terms of a query (month expressions as
// "2024-03", then the words of the segmenter's search mode), for the
// full-text query and the topic tokens of conversations.
//
//   std::vector<std::string> terms = ExtractKeywords("2024年3月的数据库笔记");
//   // {"2024-03", "2024", "数据", "据库", "数据库", "笔记"}
//
// The segmenter is shared by the whole process: loaded on first use, dropped
// again after ten idle minutes.
#ifndef QEL_SERVICE_SEARCH_KEYWORDS_H_
#define QEL_SERVICE_SEARCH_KEYWORDS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "common/segmenter.h"

namespace qel {

// A segmenter with the embedded dictionary and stop words. A failed load is
// logged; the segmenter keeps whatever it loaded.
std::shared_ptr<const Segmenter> LoadKeywordSegmenter();

// How long the segmenter stays loaded after its last use.
inline constexpr std::chrono::minutes kKeywordSegIdle{10};
// A use this soon after the idle timer was last armed does not arm it
// again (every keystroke of a search would post a timer task), and the
// idle check allows for it.
inline constexpr std::chrono::seconds kKeywordSegRearmSlack{1};

// The loaded segmenter, its last use and its idle timer, behind one lock.
// The process has one (see keywordSeg); tests make their own with a fake
// clock, timer and loader.
class KeywordSegCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Arms (or re-arms) the one-shot idle timer to call fire after delay.
  using ArmTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
  using Loader = std::function<std::shared_ptr<const Segmenter>()>;

  KeywordSegCache(Clock clock, ArmTimer arm, Loader load);

  // keywordSeg: the segmenter, loaded when absent (concurrent first callers
  // wait for one load); records the use and re-arms the timer (unless it
  // was armed less than kKeywordSegRearmSlack before). The caller
  // uses the result after the lock is released; an unload meanwhile only
  // drops the shared reference.
  std::shared_ptr<const Segmenter> Get();
  // Drops the segmenter when it has been idle for kKeywordSegIdle (less
  // the slack). Does not re-arm the timer.
  void UnloadIdle();
  bool Loaded() const;

 private:
  Clock clock_;
  ArmTimer arm_;
  Loader load_;
  mutable std::mutex mu_;  // keywordSegMu: guards the five below
  std::shared_ptr<const Segmenter> seg_;
  std::chrono::steady_clock::time_point last_use_{};
  bool armed_ = false;  // the timer is pending since armed_at_
  std::chrono::steady_clock::time_point armed_at_{};
};

// The process-wide cache: steady clock, the background executor's timer,
// the embedded data. Made on first use; outlives vault switches.
KeywordSegCache& ProcessKeywordSegCache();
std::shared_ptr<const Segmenter> keywordSeg();

// True when text holds a Unicode letter or decimal digit.
bool hasLetterOrDigit(std::string_view text);

// The search terms of query, in order: every "YYYY年M月" (ASCII digits and
// blanks) as "YYYY-MM" first, then the search-mode words of at least two
// characters that are not stop words and hold a letter or digit; no
// repeats (case-sensitive); word terms stop once there are 12 terms.
std::vector<std::string> ExtractKeywords(std::string_view query);
// The same with a given segmenter.
std::vector<std::string> ExtractKeywordsWith(const Segmenter& seg, std::string_view query);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_KEYWORDS_H_
