#include "localize/translate.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/utf8.h"
#include "localize/catalog.h"
#include "localize/translate_test_util.h"

namespace qel {

namespace {

// Deeper translations (a tail inside a %w capture inside a tail ...) than
// this are left as they are, so that a long crafted text cannot exhaust the
// stack.
constexpr int kMaxDepth = 32;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A verb at [pos, pos + len): %, an optional [n], flags, an optional width,
// an optional precision, then a letter or "%".
struct Verb {
  size_t pos;
  size_t len;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the verb at s[at] ('%'), or 0 when none starts there. No part
// before the final letter can take a letter, so the greedy reading is the
// only one.
size_t VerbAt(std::string_view s, size_t at) {
  size_t i = at + 1;
  auto digits = [&](size_t from) {
    size_t j = from;
    while (j < s.size() && IsDigit(s[j])) ++j;
    return j;
  };
  if (i < s.size() && s[i] == '[') {
    size_t j = digits(i + 1);
    if (j > i + 1 && j < s.size() && s[j] == ']') i = j + 1;
  }
  while (i < s.size() && std::string_view("-+# 0").find(s[i]) != std::string_view::npos) ++i;
  if (i < s.size() && s[i] == '*') {
    ++i;
  } else {
    i = digits(i);
  }
  if (i + 1 < s.size() && s[i] == '.' && (s[i + 1] == '*' || IsDigit(s[i + 1]))) {
    i = s[i + 1] == '*' ? i + 2 : digits(i + 1);
  }
  if (i < s.size() && (IsLetter(s[i]) || s[i] == '%')) return i + 1 - at;
  return 0;
}

std::vector<Verb> FindVerbs(std::string_view s) {
  std::vector<Verb> verbs;
  size_t i = 0;
  while ((i = s.find('%', i)) != std::string_view::npos) {
    if (size_t len = VerbAt(s, i)) {
      verbs.push_back({i, len});
      i += len;
    } else {
      ++i;
    }
  }
  return verbs;
}

// Length of the text as a regular expression with its metacharacters
// escaped.
size_t QuotedLength(std::string_view s) {
  size_t n = s.size();
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) ++n;
  }
  return n;
}

// One table row with verbs, matched as "^lit0(.*?)lit1(.*?)...litN$".
struct Template {
  std::vector<std::string> literals;  // one more than there are groups
  std::vector<bool> wraps;            // the Chinese verb of the group is %w
  std::vector<Verb> english_verbs;
  std::string english;
  size_t pattern_length = 0;

  // The captures when the whole text matches; groups are lazy and take
  // whole code points other than "\n", as "." does.
  bool Match(std::string_view text, std::vector<std::string_view>* captures) const {
    const std::string& first = literals.front();
    const std::string& last = literals.back();
    if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last)) {
      return false;
    }
    const size_t groups = wraps.size();
    captures->assign(groups, {});
    // A (group, start) pair that failed once fails again.
    std::vector<bool> failed(groups * (text.size() + 1), false);
    return MatchGroup(text, first.size(), 0, captures, &failed);
  }

  bool MatchGroup(std::string_view text, size_t pos, size_t k, std::vector<std::string_view>* captures,
                  std::vector<bool>* failed) const {
    if (k == wraps.size()) return pos == text.size();
    const size_t slot = k * (text.size() + 1) + pos;
    if ((*failed)[slot]) return false;
    const std::string& next = literals[k + 1];
    if (k + 1 == wraps.size()) {
      // The last group ends where the final literal starts: one candidate.
      if (text.size() - pos < next.size()) return false;
      const size_t end = text.size() - next.size();
      if (text.substr(pos, end - pos).find('\n') != std::string_view::npos) return false;
      if (text.substr(end) != next) return false;
      (*captures)[k] = text.substr(pos, end - pos);
      return true;
    }
    for (size_t end = pos;;) {
      if (text.substr(end).starts_with(next) && MatchGroup(text, end + next.size(), k + 1, captures, failed)) {
        (*captures)[k] = text.substr(pos, end - pos);
        return true;
      }
      if (end == text.size() || text[end] == '\n') break;
      size_t len = 0;
      utf8::DecodeRune(text.substr(end), &len);
      end += len;
    }
    (*failed)[slot] = true;
    return false;
  }
};

}  // namespace

struct TranslationTable::Rep {
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> exact;
  std::vector<Template> templates;  // longest pattern first
  size_t longest_key = 0;

  const std::string* Find(std::string_view key) const {
    if (key.size() > longest_key) return nullptr;  // also spares hashing long texts
    auto it = exact.find(key);
    return it == exact.end() ? nullptr : &it->second;
  }
};

TranslationTable::TranslationTable(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto rep = std::make_shared<Rep>();
  for (const auto& [zh, en] : rows) {
    if (!rep->exact.emplace(zh, en).second) continue;
    rep->longest_key = std::max(rep->longest_key, zh.size());
    std::vector<Verb> zh_verbs = FindVerbs(zh);
    std::vector<Verb> en_verbs = FindVerbs(en);
    if (zh_verbs.empty() || zh_verbs.size() != en_verbs.size()) continue;
    Template t;
    t.english = en;
    t.english_verbs = std::move(en_verbs);
    size_t from = 0;
    t.pattern_length = 2;  // "^" and "$"
    for (const Verb& v : zh_verbs) {
      t.literals.push_back(zh.substr(from, v.pos - from));
      t.wraps.push_back(std::string_view(zh).substr(v.pos, v.len) == "%w");
      t.pattern_length += QuotedLength(t.literals.back()) + std::string_view("(.*?)").size();
      from = v.pos + v.len;
    }
    t.literals.push_back(zh.substr(from));
    t.pattern_length += QuotedLength(t.literals.back());
    rep->templates.push_back(std::move(t));
  }
  std::stable_sort(rep->templates.begin(), rep->templates.end(),
                   [](const Template& a, const Template& b) { return a.pattern_length > b.pattern_length; });
  rep_ = std::move(rep);
}

std::string TranslationTable::ToEnglish(std::string_view text) const { return ToEnglish(text, 0); }

std::string TranslationTable::ToEnglish(std::string_view text, int depth) const {
  if (depth > kMaxDepth) return std::string(text);
  std::string out;
  // Heads are peeled off in a loop: "head: tail" is the head's English, ": "
  // and the tail translated by all steps.
  for (;;) {
    if (const std::string* whole = rep_->Find(text)) return out + *whole;
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos) break;
    const std::string* head = rep_->Find(text.substr(0, colon));
    if (head == nullptr) break;
    out += *head;
    out += ": ";
    text.remove_prefix(colon + 2);
  }
  std::vector<std::string_view> captures;
  for (const Template& t : rep_->templates) {
    if (!t.Match(text, &captures)) continue;
    size_t from = 0;
    for (size_t i = 0; i < t.english_verbs.size(); ++i) {
      const Verb& v = t.english_verbs[i];
      out.append(t.english, from, v.pos - from);
      out += t.wraps[i] ? ToEnglish(captures[i], depth + 1) : std::string(captures[i]);
      from = v.pos + v.len;
    }
    out.append(t.english, from);
    return out;
  }
  return out.append(text);
}

namespace {

struct Shipped {
  std::unique_ptr<TranslationTable> table;
  Error err;
};

// Process-wide, built on first use (thread-safe static initialisation) and
// read-only afterwards.
const Shipped& ShippedState() {
  static const Shipped* shipped = [] {
    auto* s = new Shipped;
    std::vector<std::pair<std::string, std::string>> rows;
    s->err = catalog::Load();
    catalog::ForEach([&](std::string_view, std::string_view en, std::string_view zh) {
      if (en.empty() || zh.empty()) return;
      if (en.find("{{") != std::string_view::npos || zh.find("{{") != std::string_view::npos) return;
      rows.emplace_back(zh, en);
    });
    catalog::ForEachTranslation([&](std::string_view zh, std::string_view en) { rows.emplace_back(zh, en); });
    s->table = std::make_unique<TranslationTable>(rows);
    return s;
  }();
  return *shipped;
}

}  // namespace

Error LoadLocalization() { return ShippedState().err; }

const TranslationTable& ShippedTranslations() { return *ShippedState().table; }

std::string Translate(std::string_view locale, std::string_view text) {
  if (locale != "en-US") return std::string(text);
  return ShippedTranslations().ToEnglish(text);
}

std::optional<std::string> LocalizeErrorBody(std::string_view locale, int status, std::string_view content_type,
                                             std::string_view body) {
  if (locale != "en-US" || status < 400) return std::nullopt;
  if (content_type.find("application/json") == std::string_view::npos) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("error");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  std::string english = Translate(locale, text);
  if (english == text) return std::nullopt;
  *it = std::move(english);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel
