/*
 * Serves the sticky wall: each handler binds the posted JSON, calls the sticky service on the
 * current session and turns the outcome into a status and a JSON reply. A whole-wall save is bound
 * by WallReader, which follows the parser's events with a stack of where it stands and fills a
 * StickyWallPost card by card. Most wrong values do not stop the parse but set flags, because a
 * later member of the same name may still replace them; IsWall reads the flags at the end. The
 * other posts need a few strings and go through a decoded tree.
 */
#include "controller/sticky.h"

#include <bitset>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "controller/reply.h"
#include "localize/message.h"
#include "service/assets/sticky.h"
#include "service/documents/revision.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Response InvalidRequest(const Request& req) { return MessageReply(req, 400, "api.error.invalid_request_3e64ed"); }

ojson CardsJSON(const std::vector<Sticky>& cards) {
  ojson list = ojson::array();
  for (const Sticky& card : cards) list.push_back(StickyToJSON(card));
  return list;
}

// Reads string members strictly: absent or null is empty, another type fails.
bool BindStrings(const json& body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  if (!body.is_object()) return false;
  // Stops at the first member that fails, so outputs before it may already be written; callers
  // drop them all on false.
  for (const auto& [key, out] : members) {
    if (!BindText(body, key, *out)) return false;
  }
  return true;
}

// Malformed text gives nlohmann's discarded value instead of an exception. It is not an object, so
// BindStrings refuses it.
json ParseBody(const Request& req) { return json::parse(req.body, nullptr, /*allow_exceptions=*/false); }

// The shared body of apply and revert.
Response SetStickyTextCAS(const Request& req, std::string_view changed_id, std::string_view failed_id) {
  std::string id, text, expect;
  if (!BindStrings(ParseBody(req), {{"id", &id}, {"text", &text}, {"expect", &expect}})) return InvalidRequest(req);
  // An empty expect is let through, since the card's present text may itself be empty.
  if (id.empty() || text.empty()) return MessageReply(req, 400, "api.sticky.missing_id_or_text");
  Sticky card;
  Error err = SetStickyTextIf(CurrentSession(), id, text, expect, &card);
  if (!err) return JSON(200, ojson{{"sticky", StickyToJSON(card)}});
  // The service fills card on this error too; the reply relies on that to show the caller the
  // current text.
  if (IsError(err, ErrStickyChanged)) {
    return JSON(409, ojson{{"error", Message(LocaleOf(req), changed_id)}, {"sticky", StickyToJSON(card)}});
  }
  if (IsError(err, ErrStickyNotFound)) return MessageReply(req, 404, "api.sticky.not_found");
  return DetailReply(req, 500, failed_id, err);
}

// --- Binding a posted wall ---------------------------------------------------

// How a member of a posted card binds.
enum class CardKind { kText, kInt, kFlag, kX, kFolded, kColW, kBase };
// Kinds kText, kInt and kFlag each need their matching pointer set, because SetCardMember uses it
// unchecked. The other kinds have none: their fields are named in the code that binds them.
struct CardMember {
  std::string_view name;
  CardKind kind;
  std::string Sticky::*text = nullptr;
  int64_t Sticky::*number = nullptr;
  bool Sticky::*flag = nullptr;
};
// In the order the page sends them.
const CardMember kCardMembers[] = {
    {"id", CardKind::kText, &Sticky::ID},
    {"list", CardKind::kText, &Sticky::List},
    {"text", CardKind::kText, &Sticky::Text},
    {"color", CardKind::kText, &Sticky::Color},
    {"look", CardKind::kText, &Sticky::Look},
    {"x", CardKind::kX},
    {"y", CardKind::kInt, nullptr, &Sticky::Y},
    {"w", CardKind::kInt, nullptr, &Sticky::W},
    {"h", CardKind::kInt, nullptr, &Sticky::H},
    {"col", CardKind::kInt, nullptr, &Sticky::Col},
    {"row", CardKind::kInt, nullptr, &Sticky::Row},
    {"pinned", CardKind::kFlag, nullptr, nullptr, &Sticky::Pinned},
    {"collapsed", CardKind::kFlag, nullptr, nullptr, &Sticky::Collapsed},
    {"folded", CardKind::kFolded},
    {"colw", CardKind::kColW},
    {"archived", CardKind::kFlag, nullptr, nullptr, &Sticky::Archived},
    {"created", CardKind::kText, &Sticky::Created},
    {"updated", CardKind::kText, &Sticky::Updated},
    {"ai_rev", CardKind::kInt, nullptr, &Sticky::AIRev},
    {"base_revision", CardKind::kBase},
};
constexpr int kCardMemberCount = static_cast<int>(std::size(kCardMembers));

// A colw key: a decimal integer, "+" allowed.
bool ParseColumnKey(const std::string& s, int64_t* out) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  const char* begin = s.data() + (s.starts_with('+') ? 1 : 0);
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  // The whole key must be used up: "+5" gives 5, while "", "+" and "5a" fail, as does a number
  // past int64.
  return begin != end && ec == std::errc() && ptr == end;
}

// One scalar as the parser read it.
struct Scalar {
  json::value_t type = json::value_t::null;
  // Stays 0 for null, which is how a null number binds as zero.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  // Points at the parser's own string, so it may be moved from but is valid only during the event.
  std::string* s = nullptr;

  // An integer (null is 0); false for a fraction, one past int64, another type.
  bool Int(int64_t* out) const {
    // The parser reports integers without a minus sign as unsigned, so 9223372036854775807 passes
    // and 9223372036854775808 must be refused before the cast.
    if (type == json::value_t::number_unsigned && u > static_cast<uint64_t>(INT64_MAX)) return false;
    if (type == json::value_t::number_unsigned) {
      *out = static_cast<int64_t>(u);
    } else if (type == json::value_t::number_integer || type == json::value_t::null) {
      *out = i;
    } else {
      // A number written 1.0 arrives as a float and fails here although its value is whole.
      return false;
    }
    return true;
  }
};

// Binds a wall save's body as nlohmann's parser reads it (its SAX events):
// each card is bound into its record as it is read, and no tree of the body
// is built. A decoded tree of a 5,000-card wall costs tens of milliseconds
// (allocating and freeing its values); the parse alone a third of that.
class WallReader {
 public:
  explicit WallReader(StickyWallPost* post) : post_(post) {}
  // The body was a wall (valid JSON is the parser's part).
  bool IsWall() const { return have_stickies_ && stickies_ok_ && deleted_ok_; }

  bool null() { return Value(Scalar{}); }
  bool boolean(bool v) { return Value(Scalar{.type = json::value_t::boolean, .b = v}); }
  bool number_integer(int64_t v) { return Value(Scalar{.type = json::value_t::number_integer, .i = v}); }
  bool number_unsigned(uint64_t v) { return Value(Scalar{.type = json::value_t::number_unsigned, .u = v}); }
  bool number_float(double v, const std::string&) { return Value(Scalar{.type = json::value_t::number_float, .d = v}); }
  bool string(std::string& v) { return Value(Scalar{.type = json::value_t::string, .s = &v}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(/*object=*/true); }
  bool start_array(size_t) { return Open(/*object=*/false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k);
  // Returning false ends the parse, and sax_parse then reports failure without throwing.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What the parser stands in: the body, stickies, one card, its folded
  // list, its colw map or one list of that, deleted, or a value passed over.
  enum class In { kBody, kStickies, kCard, kFolded, kColW, kColWList, kDeleted, kSkipped };
  enum class TopMember { kStickies, kDeleted, kOther };

  bool Open(bool object);
  bool Close();
  bool Value(const Scalar& v);
  // A member of the body, or a member of a card, opened (true) or given
  // as a scalar.
  void OpenTopMember(bool object);
  void SetTopMember(const Scalar& v);
  void OpenCardMember(bool object);
  void SetCardMember(const Scalar& v);
  void EndCard();
  void EndColW();

  // Not owned; the post must outlive the reader.
  StickyWallPost* post_;
  // One entry for each open container, innermost last. It is empty only before the body opens and
  // after it closes.
  std::vector<In> in_;
  TopMember top_ = TopMember::kOther;
  // deleted_ok_ starts true because that member may be missing; the stickies flags start false
  // because that one may not.
  bool have_stickies_ = false, stickies_ok_ = false, deleted_ok_ = true;
  Sticky card_;
  int member_ = -1;                      // the card member being read, an index of kCardMembers (-1: another)
  std::bitset<kCardMemberCount> wrong_;  // the last member of each name had the wrong type
  bool list_ok_ = true;                  // the folded list read so far binds
  // A colw map's members by their spelling, with whether each binds.
  std::map<std::string, std::pair<std::vector<int64_t>, bool>> colw_;
  // The key comes in an event of its own, so it is kept until the column's value arrives.
  std::string colw_key_;
  std::optional<std::string> base_;  // the card's base_revision
};

bool WallReader::key(std::string& k) {
  if (in_.back() == In::kBody) {
    top_ = k == "stickies" ? TopMember::kStickies : k == "deleted" ? TopMember::kDeleted : TopMember::kOther;
  } else if (in_.back() == In::kCard) {
    // Members mostly come in the table's order: look after the last one first.
    const int from = member_ + 1;
    // Cleared first, so an unknown name leaves -1 and its value is passed over. After text (index
    // 2) the search starts at 3 and finds color at once; an id at that point would be found only
    // after wrapping round to 0.
    member_ = -1;
    for (int n = 0; n < kCardMemberCount; ++n) {
      const int m = (from + n) % kCardMemberCount;
      if (kCardMembers[m].name == k) {
        member_ = m;
        break;
      }
    }
  } else if (in_.back() == In::kColW) {
    colw_key_ = std::move(k);
  }
  return true;
}

bool WallReader::Open(bool object) {
  if (in_.empty()) {
    if (!object) return false;  // no wall, whatever follows
    in_.push_back(In::kBody);
    return true;
  }
  switch (in_.back()) {
    case In::kBody:
      OpenTopMember(object);
      break;
    case In::kStickies:
      // Once a card has failed, the rest of this array is only skipped; a second stickies member
      // would start afresh.
      if (object && stickies_ok_) {
        card_ = Sticky();
        // Members missing from the post must bind as zero, whatever values a new Sticky starts
        // with.
        card_.X = 0;
        card_.Y = card_.Col = card_.Row = 0;
        card_.Seq = 0;
        base_.reset();
        wrong_.reset();
        member_ = -1;
        in_.push_back(In::kCard);
      } else {
        stickies_ok_ = false;
        in_.push_back(In::kSkipped);
      }
      break;
    case In::kCard:
      OpenCardMember(object);
      break;
    case In::kColW:
      // Assigning replaces what an earlier member of the same spelling left, its failure included.
      colw_[colw_key_] = {{}, !object};
      in_.push_back(object ? In::kSkipped : In::kColWList);
      break;
    case In::kFolded:  // a container is no integer
      list_ok_ = false;
      in_.push_back(In::kSkipped);
      break;
    case In::kColWList:
      colw_[colw_key_].second = false;
      in_.push_back(In::kSkipped);
      break;
    case In::kDeleted:
      deleted_ok_ = false;
      [[fallthrough]];
    // Even skipped containers push an entry, so that each Close pops the one its Open pushed.
    case In::kSkipped:
      in_.push_back(In::kSkipped);
      break;
  }
  return true;
}

void WallReader::OpenTopMember(bool object) {
  if (top_ == TopMember::kStickies && !object) {
    // Of two stickies members the last counts.
    post_->cards.clear();
    post_->tail_ids.clear();
    post_->bases.clear();
    // Also clears the failure of an earlier stickies member, since only the last one counts.
    have_stickies_ = stickies_ok_ = true;
    in_.push_back(In::kStickies);
    return;
  }
  if (top_ == TopMember::kDeleted && !object) {
    // An empty array leaves a present but empty list, which differs from null, where deleted stays
    // absent.
    post_->deleted.emplace();
    deleted_ok_ = true;
    in_.push_back(In::kDeleted);
    return;
  }
  // An object in place of the array counts as no wall, even if an earlier stickies member was
  // good.
  if (top_ == TopMember::kStickies) have_stickies_ = false;
  if (top_ == TopMember::kDeleted) deleted_ok_ = false;
  in_.push_back(In::kSkipped);
}

void WallReader::OpenCardMember(bool object) {
  // The kText for an unknown member is only a filler; the first branch below handles that case
  // without using it.
  const CardKind kind = member_ < 0 ? CardKind::kText : kCardMembers[member_].kind;
  if (member_ < 0) {
    in_.push_back(In::kSkipped);  // not a member of a card
  } else if (kind == CardKind::kFolded && !object) {
    card_.Folded.clear();
    list_ok_ = true;
    in_.push_back(In::kFolded);
  } else if (kind == CardKind::kColW && object) {
    card_.ColW.clear();
    colw_.clear();
    in_.push_back(In::kColW);
  } else {
    // Reached by a container given for a scalar member, an object for folded or an array for colw.
    wrong_[member_] = true;
    in_.push_back(In::kSkipped);
  }
}

bool WallReader::Close() {
  const In closed = in_.back();
  in_.pop_back();
  if (closed == In::kCard) EndCard();
  // member_ still names the folded list here: keys inside skipped values do not touch it, and keys
  // of a colw map only set colw_key_.
  if (closed == In::kFolded) wrong_[member_] = !list_ok_;
  if (closed == In::kColW) EndColW();
  return true;
}

void WallReader::EndCard() {
  // Tested before the limit, so a badly typed card past kMaxStickies still fails the whole post.
  if (wrong_.any()) {
    stickies_ok_ = false;
  } else if (post_->cards.size() < kMaxStickies) {
    if (base_) {
      // Fills the gap for earlier cards without a base: if the fourth card is the first to have
      // one, three empty entries go in and its own lands at index 3. Later cards without a base
      // add nothing, so bases can end shorter than cards.
      post_->bases.resize(post_->cards.size());
      post_->bases.push_back(std::move(base_));
    }
    post_->cards.push_back(std::move(card_));
  } else if (!card_.ID.empty()) {
    // Past the limit only the id survives; the set also merges repeated ids.
    post_->tail_ids.insert(LowerStickyID(card_.ID));
  }
}

// Spellings that name one column ("1", "01", "+1") are applied in the
// order of their spellings, as a decoded map of the members holds them.
void WallReader::EndColW() {
  bool ok = true;
  // The map sorts by bytes, so "+1" comes before "01" and "01" before "1"; when all three are
  // posted, the list under "1" is the one that stays.
  for (auto& [spelling, list] : colw_) {
    int64_t index = 0;
    if (!ParseColumnKey(spelling, &index) || !list.second)
      ok = false;
    else
      card_.ColW[index] = std::move(list.first);
  }
  wrong_[member_] = !ok;
}

bool WallReader::Value(const Scalar& v) {
  if (in_.empty()) return false;  // a scalar is no wall
  int64_t n = 0;
  switch (in_.back()) {
    case In::kBody:
      SetTopMember(v);
      break;
    case In::kStickies:
      // A bare value between the cards, null included, fails the array.
      stickies_ok_ = false;
      break;
    case In::kCard:
      SetCardMember(v);
      break;
    case In::kFolded:
      if (v.Int(&n))
        card_.Folded.push_back(n);
      else
        list_ok_ = false;
      break;
    case In::kColW:
      // A null column binds as an empty list; other scalars fail.
      colw_[colw_key_] = {{}, v.type == json::value_t::null};
      break;
    case In::kColWList: {
      // Open made this entry when the list began, so the lookup finds it.
      auto& list = colw_[colw_key_];
      if (v.Int(&n))
        list.first.push_back(n);
      else
        list.second = false;
      break;
    }
    case In::kDeleted:
      if (v.type == json::value_t::string)
        post_->deleted->push_back(std::move(*v.s));
      else
        deleted_ok_ = false;
      break;
    case In::kSkipped:
      break;
  }
  return true;
}

void WallReader::SetTopMember(const Scalar& v) {
  if (top_ == TopMember::kStickies) have_stickies_ = false;
  if (top_ != TopMember::kDeleted) return;
  // Drops the list of an earlier deleted member; after that only null is acceptable.
  post_->deleted.reset();
  deleted_ok_ = v.type == json::value_t::null;
}

void WallReader::SetCardMember(const Scalar& v) {
  if (member_ < 0) return;
  const CardMember& m = kCardMembers[member_];
  const bool null = v.type == json::value_t::null;
  bool good = true;
  switch (m.kind) {
    case CardKind::kText:
      if (v.type == json::value_t::string)
        card_.*m.text = std::move(*v.s);
      else if (null)
        (card_.*m.text).clear();
      else
        good = false;
      break;
    case CardKind::kInt:
      // Int leaves the field unchanged on failure, which does no harm because the card is then
      // marked wrong and not kept.
      good = v.Int(&(card_.*m.number));
      break;
    case CardKind::kFlag:
      good = null || v.type == json::value_t::boolean;
      // For null, v.b is still false, so the flag is cleared.
      if (good) card_.*m.flag = v.b;
      break;
    case CardKind::kX:
      // Unlike the int members, x may be a fraction, and large unsigned values are converted
      // instead of refused.
      if (v.type == json::value_t::number_float)
        card_.X = v.d;
      else if (v.type == json::value_t::number_unsigned)
        card_.X = static_cast<double>(v.u);
      else if (v.type == json::value_t::number_integer || null)
        card_.X = static_cast<double>(v.i);
      else
        good = false;
      break;
    case CardKind::kFolded:
      card_.Folded.clear();
      // Any scalar empties the list, but only null counts as well typed.
      good = null;
      break;
    case CardKind::kColW:
      card_.ColW.clear();
      good = null;
      break;
    case CardKind::kBase:
      base_.reset();
      // An empty string binds without error yet leaves base_ unset, the same as null.
      if (v.type == json::value_t::string && !v.s->empty())
        base_ = std::move(*v.s);
      else
        good = null || v.type == json::value_t::string;
      break;
  }
  // Assigned in both directions, so the last member of a name decides: w given as "a" and then as
  // 3 binds as 3.
  wrong_[member_] = !good;
}

}  // namespace

Result<StickyWallPost> BindStickyWall(std::string_view body) {
  StickyWallPost post;
  WallReader reader(&post);
  bool parsed = false;
  try {
    parsed = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const json::exception&) {
    parsed = false;
  }
  // Both tests are needed: {} is valid JSON, yet it names no wall.
  if (!parsed || !reader.IsWall()) return Error::New("sticky: the body is not a wall of cards");
  return post;
}

Response HandleListStickies(const Request& req) {
  std::vector<std::string> revisions;
  Result<std::vector<Sticky>> cards = LoadStickies(CurrentSession(), &revisions);
  if (!cards.ok()) return DetailReply(req, 500, "api.sticky.read_failed", cards.error());
  ojson list = ojson::array();
  for (size_t i = 0; i < cards->size(); ++i) {
    ojson card = StickyToJSON((*cards)[i]);
    // Relies on LoadStickies filling revisions in step with the cards, one entry per card.
    card["revision"] = std::move(revisions[i]);
    list.push_back(std::move(card));
  }
  return JSON(200, ojson{{"stickies", std::move(list)}});
}

Response HandleSaveStickies(const Request& req) {
  Result<StickyWallPost> post = BindStickyWall(req.body);
  if (!post.ok()) return InvalidRequest(req);
  Result<StickySaveResult> saved = SaveStickies(CurrentSession(), std::move(post->cards), post->deleted, post->tail_ids, post->bases);
  if (!saved.ok()) return DetailReply(req, 500, "api.sticky.save_failed", saved.error());
  // A stale base refuses the save as a whole. The reply's own revision is that of the first stale
  // card, and conflicts lists them all.
  if (!saved->stale.empty()) {
    ojson conflicts = ojson::array();
    for (const StaleSticky& s : saved->stale) conflicts.push_back(ojson{{"id", s.id}, {"revision", s.revision}});
    return RevisionRefusedReply(req, ErrRevisionConflict, saved->stale.front().revision,
                                ojson{{"conflicts", std::move(conflicts)}});
  }
  ojson revisions = ojson::object();
  for (auto& [id, revision] : saved->revisions) revisions[id] = std::move(revision);
  return JSON(200, ojson{{"message", SuccessText(req, "api.success.saved")},
                         {"added", CardsJSON(saved->added)},
                         {"conflicts", CardsJSON(saved->conflicts)},
                         {"revisions", std::move(revisions)}});
}

Response HandleCreateSticky(const Request& req) {
  std::string text, list, color;
  if (!BindStrings(ParseBody(req), {{"text", &text}, {"list", &list}, {"color", &color}})) {
    return InvalidRequest(req);
  }
  Result<Sticky> card = AppendSticky(CurrentSession(), text, list, color);
  // Any failure to append is answered as 400, unlike the other routes, where a failing service
  // gives 500.
  if (!card.ok()) return DetailReply(req, 400, "api.sticky.create_failed", card.error());
  return JSON(200, ojson{{"sticky", StickyToJSON(*card)}});
}

Response HandleApplyStickyEdit(const Request& req) {
  return SetStickyTextCAS(req, "api.sticky.apply_changed", "api.sticky.apply_failed");
}

// Does the same compare-and-set as apply; only the message ids differ, and the caller supplies the
// old text to put back.
Response HandleRevertSticky(const Request& req) {
  return SetStickyTextCAS(req, "api.sticky.revert_changed", "api.sticky.revert_failed");
}

}  // namespace qel
