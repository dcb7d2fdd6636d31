#include "models/sticky_post.h"

#include <bitset>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/jsoncursor.h"
#include "common/utf8.h"

namespace qel {

namespace {

Error InvalidPost() { return Error::New("sticky: the body is not a wall of cards"); }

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

// stickies: null clears, an array of cards replaces.
bool ReadCards(JSONCursor& c, std::vector<Sticky>* out, bool* ok) {
  out->clear();
  *ok = true;
  if (c.TakeNull()) return true;
  if (!c.Take('[')) {
    *ok = false;
    return c.SkipValue();
  }
  if (c.Take(']')) return true;
  do {
    bool card_ok = true;
    if (!ReadCard(c, &out->emplace_back(), &card_ok)) return false;
    // After a bad card the rest is only checked.
    *ok = *ok && card_ok;
    if (!*ok) out->pop_back();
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

}  // namespace

Result<StickyPost> ParseStickyPost(std::string_view body) {
  // As the decoder did: a byte order mark first is passed over, and a NUL
  // byte ends the text (inside a string or a value it then ends too soon).
  body = body.substr(0, body.find('\0'));
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!utf8::Valid(body)) return InvalidPost();
  JSONCursor c(body);
  StickyPost post;
  bool cards_ok = true, deleted_ok = true;
  if (!c.Take('{')) return InvalidPost();
  if (!c.Take('}')) {
    std::string key;
    do {
      if (!c.ReadString(&key) || !c.Take(':')) return InvalidPost();
      bool valid = true;
      if (key == "stickies") {
        valid = ReadCards(c, &post.cards, &cards_ok);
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
  return post;
}

namespace sticky_internal {

Result<StickyPost> ParseStickyPostWithDOM(std::string_view body) {
  using json = nlohmann::json;
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return InvalidPost();
  StickyPost post;
  if (auto it = doc.find("stickies"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidPost();
    post.cards.reserve(it->size());
    for (const json& item : *it) {
      Result<Sticky> card = StickyFromJSON(item);
      if (!card.ok()) return InvalidPost();
      post.cards.push_back(std::move(*card));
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
