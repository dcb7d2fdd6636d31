/*
 * Cuts a marked excerpt out of one FTS5 column. SnippetFunction collects the column's hits as
 * token positions, WindowStart picks the window, and OnToken turns positions back into byte
 * offsets while the text is tokenized, appending to the Writer they share. The hits must be sorted
 * before the window is chosen and before they are merged into marks, and the Writer must be filled
 * before xTokenize runs.
 */
#include "models/fts_snippet.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "models/fts_tokenizer.h"

namespace qel {

namespace {

// Token positions [first, last] of one hit, or of overlapping hits merged.
struct Span {
  int first;
  int last;
  int phrase;
};

// What the tokenizer callback needs to write the excerpt.
struct Writer {
  const char* text = nullptr;
  std::string_view open, close;
  int start = 0;  // the window's token positions
  int end = 0;
  std::vector<Span> marks;  // merged, in order, each reaching into the window
  size_t next_mark = 0;
  bool in_mark = false;
  int pos = -1;    // position of the latest token
  int copied = 0;  // text bytes written so far (tokens of Han text overlap)
  std::string out;

  // Never steps back: a byte at or before copied adds nothing, so a Han pair that starts inside
  // the previous one is not written twice.
  void CopyTo(int byte) {
    if (byte > copied) out.append(text + copied, static_cast<size_t>(byte - copied));
    copied = std::max(copied, byte);
  }
};

int OnToken(void* p, int flags, const char*, int, int from, int to) {
  auto* w = static_cast<Writer*>(p);
  // A colocated token shares the position before it; counting it would move pos away from the
  // offsets xInst gives.
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  const int pos = ++w->pos;
  if (pos < w->start) return SQLITE_OK;
  // Drops the text ahead of the window. With start 0, copied stays 0 and leading blanks or
  // punctuation are kept.
  if (pos == w->start && w->start > 0) w->copied = from;
  // A hit that began before the window opens its mark at the window's first token.
  if (!w->in_mark && w->next_mark < w->marks.size() && std::max(w->marks[w->next_mark].first, w->start) == pos) {
    w->CopyTo(from);
    w->out += w->open;
    w->in_mark = true;
  }
  // Not an else branch: a one-token mark opens and closes on the same token. A mark that runs past
  // the window closes at its end.
  if (w->in_mark && (w->marks[w->next_mark].last == pos || pos == w->end)) {
    w->CopyTo(to);
    w->out += w->close;
    w->in_mark = false;
    ++w->next_mark;
  }
  if (pos == w->end) {
    w->CopyTo(to);
    return SQLITE_DONE;  // the rest of the text is not needed
  }
  return SQLITE_OK;
}

// The first token of the window of n tokens around the best group of hits
// (hits sorted by position): most distinct phrases, then most hits, then
// earliest; centred on its hits as far as the column allows.
int WindowStart(const std::vector<Span>& hits, int phrases, int n, int column_size) {
  if (hits.empty()) return 0;
  std::vector<int> seen(static_cast<size_t>(std::max(phrases, 1)), 0);
  int distinct = 0;
  long best = -1;
  int best_first = 0, best_last = 0;
  size_t j = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    // As the hits are sorted, j only moves forward. With n at least 1, hit i is counted here
    // before it is taken out below.
    while (j < hits.size() && hits[j].first < hits[i].first + n) {
      if (seen[hits[j].phrase]++ == 0) ++distinct;
      ++j;
    }
    // One phrase hit once scores 1000, hit twice 1001, two phrases once each 2000. The strict
    // comparison keeps the earliest of equals.
    const long score = 1000L * distinct + static_cast<long>(j - i) - distinct;
    if (score > best) {
      best = score;
      best_first = hits[i].first;
      best_last = best_first;
      for (size_t k = i; k < j; ++k) best_last = std::max(best_last, hits[k].last);
    }
    if (--seen[hits[i].phrase] == 0) --distinct;
  }
  // A one-token hit at 100 with n = 32 gives 100 - 16 = 84. If the column has 101 tokens, 84 + 32
  // overruns and the start becomes 69; a column shorter than n ends at 0.
  int start = best_first - (n - (best_last - best_first)) / 2;
  if (start + n > column_size) start = column_size - n;
  return std::max(start, 0);
}

void SnippetFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                     sqlite3_value** vals) {
  // FTS5 takes the table argument itself, so six SQL arguments arrive here as five.
  if (nval != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function qel_snippet()", -1);
    return;
  }
  const int col = sqlite3_value_int(vals[0]);
  auto arg = [&](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(vals[i]));
    return t != nullptr ? std::string_view(t) : std::string_view();
  };
  const std::string_view open = arg(1), close = arg(2), ellipsis = arg(3);
  const int n = std::clamp(sqlite3_value_int(vals[4]), 1, 64);

  const char* text = nullptr;
  int len = 0;
  if (int rc = api->xColumnText(fts, col, &text, &len); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (text == nullptr || len == 0) {
    sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    return;
  }
  int column_size = 0;
  int count = 0;
  if (int rc = api->xColumnSize(fts, col, &column_size); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  std::vector<Span> hits;
  for (int i = 0; i < count; ++i) {
    int phrase = 0, c = 0, off = 0;
    if (api->xInst(fts, i, &phrase, &c, &off) != SQLITE_OK || c != col) continue;
    // last is inclusive: offset 4 and size 3 give [4, 6].
    hits.push_back({off, off + std::max(api->xPhraseSize(fts, phrase), 1) - 1, phrase});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) { return a.first < b.first; });

  Writer w;
  w.text = text;
  w.open = open;
  w.close = close;
  w.start = WindowStart(hits, api->xPhraseCount(fts), n, column_size);
  w.end = w.start + n - 1;
  for (const Span& h : hits) {
    if (h.last < w.start || h.first > w.end) continue;
    // Sorted hits need comparing with the latest mark only: [1, 3] and [2, 4] become [1, 4], while
    // [1, 2] and [3, 4] share no token and stay apart.
    if (!w.marks.empty() && h.first <= w.marks.back().last) {
      w.marks.back().last = std::max(w.marks.back().last, h.last);
    } else {
      w.marks.push_back(h);
    }
  }
  if (w.start > 0) w.out += ellipsis;
  const int rc = api->xTokenize(fts, text, len, &w, OnToken);
  // SQLITE_DONE is OnToken's own stop code, not a failure.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // The window holds the last token, so whatever follows it, such as a full stop, is copied too.
  if (w.end >= column_size - 1) {
    w.CopyTo(len);
  } else {
    w.out += ellipsis;
  }
  // w.out dies with this call, so SQLite has to take a copy.
  sqlite3_result_text(ctx, w.out.data(), static_cast<int>(w.out.size()), SQLITE_TRANSIENT);
}

}  // namespace

Error RegisterFtsSnippet(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Error::New("FTS5 is not available");
  if (int rc = api->xCreateFunction(api, kFtsSnippetName, nullptr, SnippetFunction, nullptr); rc != SQLITE_OK) {
    return Errorf("register function %s: %s", kFtsSnippetName, sqlite3_errstr(rc));
  }
  return Error();
}

}  // namespace qel
