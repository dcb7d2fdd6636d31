#include "models/sticky_post.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "common/jsoncursor.h"
#include "common/utf8.h"

namespace qel {

const Error ErrNotAStickyPost = Error::New("sticky: the body is not a wall of cards");

namespace {

Error InvalidPost() { return ErrNotAStickyPost; }

// The members of a posted card.
enum Field {
  kID, kList, kText, kColor, kLook, kCreated, kUpdated,  // strings
  kY, kW, kH, kCol, kRow, kAIRev,                        // integers
  kPinned, kCollapsed, kArchived,                        // flags
  kX, kFolded, kColW,
  kFieldCount,
  kOther = kFieldCount,
};

// k equals the literal (a compare of a known length, inlined).
template <size_t N>
bool Is(std::string_view k, const char (&literal)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), literal, N - 1) == 0;
}

Field FieldOf(std::string_view k) {
  switch (k.size()) {
    case 1: {
      const char c = k[0];
      return c == 'x' ? kX : c == 'y' ? kY : c == 'w' ? kW : c == 'h' ? kH : kOther;
    }
    case 2: return Is(k, "id") ? kID : kOther;
    case 3: return Is(k, "col") ? kCol : Is(k, "row") ? kRow : kOther;
    case 4: return Is(k, "text") ? kText : Is(k, "list") ? kList : Is(k, "look") ? kLook : Is(k, "colw") ? kColW : kOther;
    case 5: return Is(k, "color") ? kColor : kOther;
    case 6: return Is(k, "pinned") ? kPinned : Is(k, "folded") ? kFolded : Is(k, "ai_rev") ? kAIRev : kOther;
    case 7: return Is(k, "created") ? kCreated : Is(k, "updated") ? kUpdated : kOther;
    case 8: return Is(k, "archived") ? kArchived : kOther;
    case 9: return Is(k, "collapsed") ? kCollapsed : kOther;
    default: return kOther;
  }
}

// The members of each kind, in the order of Field.
constexpr std::string Sticky::*kStringFields[] = {&Sticky::ID,   &Sticky::List,    &Sticky::Text,   &Sticky::Color,
                                                  &Sticky::Look, &Sticky::Created, &Sticky::Updated};
constexpr int64_t Sticky::*kIntFields[] = {&Sticky::Y, &Sticky::W, &Sticky::H, &Sticky::Col, &Sticky::Row, &Sticky::AIRev};
constexpr bool Sticky::*kFlagFields[] = {&Sticky::Pinned, &Sticky::Collapsed, &Sticky::Archived};

// Each reader below returns false when the text is not valid JSON, and
// sets *ok to whether the valid value had the wanted type.

// An integer; null is 0.
bool ReadInt(JSONCursor& c, int64_t* out, bool* ok) {
  *ok = true;
  if (c.TakeNull()) {
    *out = 0;
    return true;
  }
  std::string_view token;
  if (c.ReadNumber(&token)) {
    *ok = JSONNumberToInt64(token, out);
    return true;
  }
  *ok = false;
  return c.SkipValue();
}

// A list of integers; null is empty, and so is a null element 0.
bool ReadIntList(JSONCursor& c, std::vector<int64_t>* out, bool* ok) {
  out->clear();
  *ok = true;
  if (c.TakeNull()) return true;
  if (!c.Take('[')) {
    *ok = false;
    return c.SkipValue();
  }
  if (c.Take(']')) return true;
  do {
    int64_t v = 0;
    bool item_ok = true;
    if (!ReadInt(c, &v, &item_ok)) return false;
    *ok = *ok && item_ok;
    out->push_back(v);
  } while (c.Take(','));
  return c.Take(']');
}

// Table column widths: an object of integer keys to lists of integers; null
// is empty. Two keys of one spelling: the last counts; keys that name one
// column ("1", "01", "+1") are applied in the order of their spellings.
bool ReadColW(JSONCursor& c, std::map<int64_t, std::vector<int64_t>>* out, bool* ok) {
  out->clear();
  *ok = true;
  if (c.TakeNull()) return true;
  if (!c.Take('{')) {
    *ok = false;
    return c.SkipValue();
  }
  if (c.Take('}')) return true;
  std::map<std::string, std::pair<std::vector<int64_t>, bool>> members;
  std::string key;
  do {
    if (!c.ReadString(&key) || !c.Take(':')) return false;
    auto& [list, list_ok] = members[key];
    if (!ReadIntList(c, &list, &list_ok)) return false;
  } while (c.Take(','));
  if (!c.Take('}')) return false;
  for (const auto& [k, member] : members) {
    int64_t index = 0;
    if (!sticky_internal::ParseIntKey(k, index) || !member.second) {
      *ok = false;
      return true;
    }
    (*out)[index] = member.first;
  }
  return true;
}

// One element of stickies into *card; *ok false when it is not a card.
bool ReadCard(JSONCursor& c, Sticky* card, bool* ok) {
  // A new card (of the default values); missing members are the zero values; the browser always sends them all.
  card->X = 0;
  card->Y = card->Col = card->Row = 0;
  card->Seq = 0;
  *ok = true;
  if (!c.Take('{')) {
    *ok = false;
    return c.SkipValue();
  }
  if (c.Take('}')) return true;
  // Whether the last member of each name had the wrong type.
  std::bitset<kFieldCount> wrong;
  std::string scratch;
  std::string_view key;
  do {
    if (!c.ReadKey(&scratch, &key)) return false;
    const Field f = FieldOf(key);
    bool good = true;
    if (f <= kUpdated) {
      std::string* s = &(card->*kStringFields[f - kID]);
      if (c.Peek() == '"') {
        if (!c.ReadString(s)) return false;
      } else if (c.TakeNull()) {
        s->clear();
      } else {
        good = false;
        if (!c.SkipValue()) return false;
      }
    } else if (f <= kAIRev) {
      if (!ReadInt(c, &(card->*kIntFields[f - kY]), &good)) return false;
    } else if (f <= kArchived) {
      bool* flag = &(card->*kFlagFields[f - kPinned]);
      if (c.TakeNull()) {
        *flag = false;
      } else if (!c.ReadBool(flag)) {
        good = false;
        if (!c.SkipValue()) return false;
      }
    } else if (f == kX) {
      std::string_view token;
      if (c.TakeNull()) {
        card->X = 0;
      } else if (c.ReadNumber(&token)) {
        card->X = JSONNumberToDouble(token);
      } else {
        good = false;
        if (!c.SkipValue()) return false;
      }
    } else if (f == kFolded) {
      if (!ReadIntList(c, &card->Folded, &good)) return false;
    } else if (f == kColW) {
      if (!ReadColW(c, &card->ColW, &good)) return false;
    } else if (!c.SkipValue()) {
      return false;
    }
    if (f != kOther) wrong[f] = !good;
  } while (c.Take(','));
  if (!c.Take('}')) return false;
  *ok = wrong.none();
  return true;
}

// The length of what a and b share from the front; compared a block at a
// time (the texts are megabytes that mostly agree).
size_t SharedPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The same from the back, at most `limit` bytes.
size_t SharedSuffix(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kBlock = 256;
  const char* ea = a.data() + a.size();
  const char* eb = b.data() + b.size();
  size_t i = 0;
  while (i + kBlock <= limit && std::memcmp(ea - i - kBlock, eb - i - kBlock, kBlock) == 0) i += kBlock;
  while (i < limit && ea[-1 - static_cast<ptrdiff_t>(i)] == eb[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The cards of the memo's post that this text repeats, found by where their
// objects start. An object that lies wholly in what the two texts share
// from the front stands where it stood; one in what they share from the
// back stands shifted by the difference in length. A card object binds
// alike wherever it stands, so the same bytes are the same card.
class CardReuse {
 public:
  CardReuse() = default;
  CardReuse(StickyPostMemo* memo, std::string_view text)
      : memo_(memo), old_size_(memo->text.size()), size_(text.size()) {
    prefix_ = SharedPrefix(memo->text, text);
    suffix_ = SharedSuffix(memo->text, text, std::min(old_size_, size_));
  }

  bool active() const { return memo_ != nullptr; }
  size_t prefix() const { return prefix_; }
  // What they share from the back (it may overlap the front: "aXa" and "a").
  size_t suffix() const { return suffix_; }

  // The index of the card whose object starts at `at` (of this text), or -1.
  int Find(size_t at) const {
    if (memo_ == nullptr) return -1;
    if (at < prefix_) {
      const int j = SpanAt(at);
      if (j >= 0 && memo_->spans[j].end <= prefix_) return j;
    }
    if (at >= size_ - suffix_) return SpanAt(at - size_ + old_size_);
    return -1;
  }
  size_t SpanSize(int j) const { return memo_->spans[j].end - memo_->spans[j].begin; }

 private:
  // The memo card whose object starts at `old_at` of the memo's text, or -1;
  // the one after the last found is tried first (cards come in order).
  int SpanAt(size_t old_at) const {
    const std::vector<StickyPostMemo::Span>& spans = memo_->spans;
    size_t j = next_;
    if (j >= spans.size() || spans[j].begin != old_at) {
      auto it = std::lower_bound(spans.begin(), spans.end(), old_at,
                                 [](const StickyPostMemo::Span& s, size_t v) { return s.begin < v; });
      if (it == spans.end() || it->begin != old_at) return -1;
      j = static_cast<size_t>(it - spans.begin());
    }
    next_ = j + 1;
    return static_cast<int>(j);
  }

  StickyPostMemo* memo_ = nullptr;
  size_t old_size_ = 0, size_ = 0;
  size_t prefix_ = 0, suffix_ = 0;
  mutable size_t next_ = 0;
};

// Where the cards of stickies go. With a memo, `cards` starts as the memo's
// cards: a card found again at its own index is already in place, so the
// usual post (one card edited, none moved) moves nothing. A memo card that
// another card displaces before its turn waits in spare_.
class CardSlots {
 public:
  // Without a memo: cards bound into an empty list, nothing recorded.
  explicit CardSlots(std::vector<Sticky>* cards) : cards_(cards) {}
  CardSlots(std::vector<Sticky>* cards, std::vector<StickyPostMemo::Span>* spans, std::vector<int32_t>* same_as)
      : cards_(cards), spans_(spans), same_as_(same_as), held_(cards->size(), true) {}

  // A new array of stickies: it replaces what an earlier one bound.
  void Restart() { count_ = 0; }
  size_t count() const { return count_; }

  // Memo card j as the next card; false when it is no longer to be had.
  bool PlaceMemoCard(int j, StickyPostMemo::Span span) {
    const size_t at = static_cast<size_t>(j);
    if (at == count_ && at < held_.size() && held_[at]) {
      held_[at] = false;
      Record(span, j);
      ++count_;
      return true;
    }
    Sticky card;
    if (at < held_.size() && held_[at]) {
      card = std::move((*cards_)[at]);
      held_[at] = false;
    } else if (auto it = spare_.find(j); it != spare_.end()) {
      card = std::move(it->second);
      spare_.erase(it);
    } else {
      return false;
    }
    Place(std::move(card), span, j);
    return true;
  }
  void PlaceNew(Sticky card, StickyPostMemo::Span span) { Place(std::move(card), span, -1); }

  // Drops what lies past the last array's cards.
  void Finish() {
    cards_->resize(count_);
    if (spans_ != nullptr) {
      spans_->resize(count_);
      same_as_->resize(count_);
    }
  }

 private:
  void Place(Sticky card, StickyPostMemo::Span span, int32_t j) {
    if (count_ < cards_->size()) {
      if (count_ < held_.size() && held_[count_]) {
        spare_.emplace(static_cast<int32_t>(count_), std::move((*cards_)[count_]));
        held_[count_] = false;
      }
      (*cards_)[count_] = std::move(card);
    } else {
      cards_->push_back(std::move(card));
    }
    Record(span, j);
    ++count_;
  }
  void Record(StickyPostMemo::Span span, int32_t j) {
    if (spans_ == nullptr) return;
    if (count_ < spans_->size()) {
      (*spans_)[count_] = span;
      (*same_as_)[count_] = j;
    } else {
      spans_->push_back(span);
      same_as_->push_back(j);
    }
  }

  std::vector<Sticky>* cards_;
  std::vector<StickyPostMemo::Span>* spans_ = nullptr;
  std::vector<int32_t>* same_as_ = nullptr;
  std::vector<bool> held_;  // cards_[i] is still memo card i
  std::unordered_map<int32_t, Sticky> spare_;
  size_t count_ = 0;
};

// stickies: an array of cards (null is no wall: the post would remove every
// card). Cards past the wall's limit are checked but not kept.
bool ReadCards(JSONCursor& c, const CardReuse& reuse, CardSlots& out, std::unordered_set<std::string>* tail_ids,
               bool* ok) {
  out.Restart();
  tail_ids->clear();
  *ok = true;
  if (c.TakeNull()) {
    *ok = false;
    return true;
  }
  if (!c.Take('[')) {
    *ok = false;
    return c.SkipValue();
  }
  if (c.Take(']')) return true;
  do {
    c.Peek();
    const size_t at = c.Position();
    const bool keep = out.count() < kMaxStickies;
    if (const int j = *ok && keep ? reuse.Find(at) : -1; j >= 0) {
      const size_t end = at + reuse.SpanSize(j);
      if (out.PlaceMemoCard(j, {at, end})) {
        c.Seek(end);
        continue;
      }
    }
    Sticky card;
    bool card_ok = true;
    if (!ReadCard(c, &card, &card_ok)) return false;
    // After a bad card the rest is only checked.
    *ok = *ok && card_ok;
    if (!*ok) continue;
    if (keep) {
      out.PlaceNew(std::move(card), {at, c.Position()});
    } else if (!card.ID.empty()) {
      tail_ids->insert(LowerStickyID(card.ID));
    }
  } while (c.Take(','));
  return c.Take(']');
}

// deleted: null is absent, else an array of strings.
bool ReadDeleted(JSONCursor& c, std::optional<std::vector<std::string>>* out, bool* ok) {
  out->reset();
  *ok = true;
  if (c.TakeNull()) return true;
  if (!c.Take('[')) {
    *ok = false;
    return c.SkipValue();
  }
  out->emplace();
  if (c.Take(']')) return true;
  do {
    if (c.Peek() == '"') {
      if (!c.ReadString(&(*out)->emplace_back())) return false;
    } else {
      *ok = false;
      if (!c.SkipValue()) return false;
    }
  } while (c.Take(','));
  return c.Take(']');
}

// Whether `text` is valid UTF-8, when it shares its first `prefix` and last
// `suffix` bytes with `old`, which is: only what lies between the nearest
// character boundaries is looked at.
bool ValidSharing(std::string_view old, std::string_view text, size_t prefix, size_t suffix) {
  size_t lo = prefix;
  while (lo > 0 && lo < old.size() && IsContinuationByte(old[lo])) --lo;
  size_t old_hi = old.size() - suffix;
  while (old_hi < old.size() && IsContinuationByte(old[old_hi])) ++old_hi;
  const size_t hi = old_hi - old.size() + text.size();
  return utf8::Valid(text.substr(lo, hi - lo));
}

Result<StickyPost> BindPost(std::string_view body, StickyPostMemo* memo) {
  // As the decoder did: a byte order mark first is passed over, and a NUL
  // byte ends the text (inside a string or a value it then ends too soon).
  // (Passing over the mark first is the same: a NUL among its three bytes
  // leaves no mark.)
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  CardReuse reuse;
  size_t shared_back = 0;  // what the texts share from the back, past the front
  if (memo != nullptr && memo->cards.size() == memo->spans.size()) {
    reuse = CardReuse(memo, body);
    // The memo's text holds no NUL: one can stand only between what the two share.
    const size_t from = reuse.prefix(), to = std::max(from, body.size() - reuse.suffix());
    if (const size_t nul = body.substr(from, to - from).find('\0'); nul != std::string_view::npos) {
      body = body.substr(0, from + nul);
      reuse = CardReuse(memo, body);
    }
    shared_back = std::min(reuse.suffix(), std::min(memo->text.size(), body.size()) - reuse.prefix());
    if (!ValidSharing(memo->text, body, reuse.prefix(), shared_back)) return InvalidPost();
  } else {
    body = body.substr(0, body.find('\0'));
    if (!utf8::Valid(body)) return InvalidPost();
  }
  JSONCursor c(body);
  StickyPost post;
  std::vector<StickyPostMemo::Span> spans;
  if (reuse.active()) post.cards = std::move(memo->cards);
  CardSlots out = memo != nullptr ? CardSlots(&post.cards, &spans, &post.same_as) : CardSlots(&post.cards);
  // Without stickies the post is no wall (it would remove every card).
  bool cards_ok = false, deleted_ok = true;
  if (!c.Take('{')) return InvalidPost();
  if (!c.Take('}')) {
    std::string key;
    do {
      if (!c.ReadString(&key) || !c.Take(':')) return InvalidPost();
      bool valid = true;
      if (key == "stickies") {
        valid = ReadCards(c, reuse, out, &post.tail_ids, &cards_ok);
      } else if (key == "deleted") {
        valid = ReadDeleted(c, &post.deleted, &deleted_ok);
      } else {
        valid = c.SkipValue();
      }
      if (!valid) return InvalidPost();
    } while (c.Take(','));
    if (!c.Take('}')) return InvalidPost();
  }
  if (!c.AtEnd() || !cards_ok || !deleted_ok) return InvalidPost();
  out.Finish();
  if (reuse.active()) {
    // Only what lies between the shared front and back is new.
    const size_t front = reuse.prefix();
    memo->text.replace(front, memo->text.size() - shared_back - front,
                       body.substr(front, body.size() - shared_back - front));
  } else if (memo != nullptr) {
    memo->text.assign(body);
  }
  if (memo != nullptr) {
    memo->spans = std::move(spans);
    memo->cards.clear();
  }
  return post;
}

}  // namespace

Result<StickyPost> ParseStickyPost(std::string_view body) { return BindPost(body, nullptr); }

Result<StickyPost> ParseStickyPost(std::string_view body, StickyPostMemo* memo) {
  Result<StickyPost> post = BindPost(body, memo);
  if (!post.ok()) *memo = StickyPostMemo();
  return post;
}

namespace sticky_internal {

Result<StickyPost> ParseStickyPostWithDOM(std::string_view body) {
  using json = nlohmann::json;
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return InvalidPost();
  StickyPost post;
  const auto cards = doc.find("stickies");
  if (cards == doc.end() || !cards->is_array()) return InvalidPost();
  for (const json& item : *cards) {
    Result<Sticky> card = StickyFromJSON(item);
    if (!card.ok()) return InvalidPost();
    if (post.cards.size() < kMaxStickies) {
      post.cards.push_back(std::move(*card));
    } else if (!card->ID.empty()) {
      post.tail_ids.insert(LowerStickyID(card->ID));
    }
  }
  if (auto it = doc.find("deleted"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidPost();
    post.deleted.emplace();
    for (const json& id : *it) {
      if (!id.is_string()) return InvalidPost();
      post.deleted->push_back(id.get<std::string>());
    }
  }
  return post;
}

}  // namespace sticky_internal

}  // namespace qel
