/*
 * Maps conversations and chat messages between database rows, structs and the JSON of the page.
 * Reads share two fixed column lists and two row readers, and the query functions add just a WHERE
 * and ORDER BY tail. A message holds its images, tool events and usage twice, as values and as
 * column text: reading decodes the text into the values, and writing a whole message rebuilds the
 * text from the values. Topics, topic tokens and the history summary are derived data with updates
 * of their own, which leave updated_at alone.
 */
#include "models/conversation.h"

#include <chrono>
#include <utility>

#include "common/jsonutil.h"

namespace qel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ReadConversation takes these columns by position, so the two must be changed together.
constexpr char kSelectConversation[] =
    "SELECT id, title, created_at, updated_at, deleted_at, uuid, content_hash, topics, topic_tokens, topics_at, "
    "history_summary, summary_upto_msg_id FROM conversations";
// ReadMessage takes these columns by position, from id at 0 to created_at at 10.
constexpr char kSelectMessage[] =
    "SELECT id, conversation_id, role, msg_uuid, content, images, linked_doc, tool_events, model, usage, created_at "
    "FROM messages";
// The id breaks ties, so conversations updated at the same time keep a fixed order between calls.
constexpr char kNewestFirst[] = " ORDER BY updated_at DESC, id DESC";

Error ReadTime(const DbRow& row, int col, TimeValue* out) {
  Result<TimeValue> t = row.Time(col);
  if (!t.ok()) return t.error();
  *out = *t;
  return Error();
}

// Expects a fresh Conversation: a NULL deleted_at leaves DeletedAt as it was instead of clearing
// it.
Error ReadConversation(const DbRow& row, Conversation* c) {
  c->ID = static_cast<uint64_t>(row.Int(0));
  c->Title = row.Text(1);
  if (Error err = ReadTime(row, 2, &c->CreatedAt)) return err;
  if (Error err = ReadTime(row, 3, &c->UpdatedAt)) return err;
  if (!row.IsNull(4)) {
    TimeValue deleted;
    if (Error err = ReadTime(row, 4, &deleted)) return err;
    c->DeletedAt = deleted;
  }
  c->UUID = row.Text(5);
  c->ContentHash = row.Text(6);
  c->Topics = row.Text(7);
  c->TopicTokens = row.Text(8);
  if (Error err = ReadTime(row, 9, &c->TopicsAt)) return err;
  c->HistorySummary = row.Text(10);
  c->SummaryUptoMsgID = static_cast<uint64_t>(row.Int(11));
  return Error();
}

// The tail is appended directly to the SELECT, so it must begin with a space. One row with an
// unreadable time fails the whole query, and the rows gathered so far are dropped.
Result<std::vector<Conversation>> QueryConversations(Database& db, std::string_view where_order,
                                                     std::initializer_list<DbArg> args) {
  std::vector<Conversation> out;
  Error err = db.Query(std::string(kSelectConversation) + std::string(where_order), args, [&](const DbRow& row) {
    Conversation c;
    if (Error e = ReadConversation(row, &c)) return e;
    out.push_back(std::move(c));
    return Error();
  });
  if (err) return err;
  return out;
}

// Null counts as an empty list. On failure the strings before the bad element are already in the
// output, so a caller has to discard it when this returns false.
bool ParseStringList(const json& v, std::vector<std::string>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

// An absent or null member is fine and leaves the output untouched; only a value of another type
// fails.
bool ParseOptString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The three JSON columns of a row, as GetMessages decodes them: text that
// does not decode gives the empty value.
void DecodeMessageColumns(ChatMessage& m) {
  // Emptied first, so that a column that does not decode cannot leave values from an earlier use
  // of the struct.
  m.Images.clear();
  m.ToolEvents.clear();
  m.Usage.reset();
  if (!m.ImagesJSON.empty()) {
    // With exceptions turned off, nlohmann::json returns a discarded value for malformed text,
    // which is tested for below. The list is built aside so that a half-read one never reaches the
    // message.
    json v = json::parse(m.ImagesJSON, nullptr, false);
    std::vector<std::string> images;
    if (!v.is_discarded() && ParseStringList(v, &images)) m.Images = std::move(images);
  }
  if (!m.ToolEventsJSON.empty()) {
    json v = json::parse(m.ToolEventsJSON, nullptr, false);
    // A discarded value is no array, so malformed text is skipped here too. One bad event drops
    // the whole list, not just that event.
    if (v.is_array()) {
      std::vector<ToolEvent> events;
      bool good = true;
      for (const json& e : v) {
        Result<ToolEvent> ev = ToolEventFromJSON(e);
        if (!ev.ok()) {
          good = false;
          break;
        }
        events.push_back(std::move(ev).value());
      }
      if (good) m.ToolEvents = std::move(events);
    }
  }
  if (!m.UsageJSON.empty()) {
    json v = json::parse(m.UsageJSON, nullptr, false);
    if (v.is_object()) {
      TokenUsage u;
      bool good = true;
      // A missing or null count stays at its default, while a count that is no integer drops the
      // usage: {"prompt":12} keeps Prompt 12, and {"prompt":1.5} gives no usage at all.
      for (auto [key, field] : {std::pair{"prompt", &u.Prompt}, std::pair{"completion", &u.Completion}}) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) continue;
        if (!it->is_number_integer()) {
          good = false;
          break;
        }
        *field = it->get<int64_t>();
      }
      if (good) m.Usage = u;
    }
  }
}

Error ReadMessage(const DbRow& row, ChatMessage* m) {
  m->ID = static_cast<uint64_t>(row.Int(0));
  m->ConversationID = static_cast<uint64_t>(row.Int(1));
  m->Role = row.Text(2);
  m->MsgUUID = row.Text(3);
  m->Content = row.Text(4);
  m->ImagesJSON = row.Text(5);
  m->LinkedDoc = row.Text(6);
  m->ToolEventsJSON = row.Text(7);
  m->Model = row.Text(8);
  m->UsageJSON = row.Text(9);
  if (Error err = ReadTime(row, 10, &m->CreatedAt)) return err;
  // Must come after the three JSON columns have been filled, since it works from their text.
  DecodeMessageColumns(*m);
  return Error();
}

Result<std::vector<ChatMessage>> QueryMessages(Database& db, std::string_view where_order,
                                               std::initializer_list<DbArg> args) {
  std::vector<ChatMessage> out;
  Error err = db.Query(std::string(kSelectMessage) + std::string(where_order), args, [&](const DbRow& row) {
    ChatMessage m;
    if (Error e = ReadMessage(row, &m)) return e;
    out.push_back(std::move(m));
    return Error();
  });
  if (err) return err;
  return out;
}

Error ExecOnly(Database& db, std::string_view sql, std::initializer_list<DbArg> args) {
  return db.Exec(sql, args).error();
}

// InsertMessage and UpdateMessage both bind the role through this, so neither writes an empty one.
std::string RoleOrDefault(const std::string& role) { return role.empty() ? std::string("user") : role; }

}  // namespace

// The zero time gets a fixed text of its own, which ParseJSONTime turns back into the zero time.
std::string FormatJSONTime(const TimeValue& t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

Result<TimeValue> ParseJSONTime(std::string_view text) {
  // The date alone decides, so the zero time is recognised whatever clock time or offset follows
  // it.
  if (text.starts_with("0001-01-01")) return TimeValue{};
  return ParseTime(text);
}

// Kind and path are written even when empty, the other members only when they hold something. The
// ordered JSON type keeps the members in the order written here, both in the column and in the
// page's data.
ojson ToolEventToJSON(const ToolEvent& ev) {
  ojson out{{"kind", ev.Kind}, {"path", ev.Path}};
  if (!ev.Hits.empty()) out["hits"] = ev.Hits;
  if (!ev.Mermaid.empty()) out["mermaid"] = ev.Mermaid;
  if (!ev.Content.empty()) out["content"] = ev.Content;
  return out;
}

// Members that are absent or null give empty fields and unknown members are ignored, so
// {"kind":"x","hits":null} is an event without hits. A member of the wrong type rejects the event,
// and through DecodeMessageColumns the whole list of its message.
Result<ToolEvent> ToolEventFromJSON(const json& value) {
  if (!value.is_object()) return Error::New("tool event is not an object");
  ToolEvent ev;
  bool good = ParseOptString(value, "kind", &ev.Kind) && ParseOptString(value, "path", &ev.Path) &&
              ParseOptString(value, "mermaid", &ev.Mermaid) && ParseOptString(value, "content", &ev.Content);
  if (good) {
    auto hits = value.find("hits");
    if (hits != value.end()) good = ParseStringList(*hits, &ev.Hits);
  }
  if (!good) return Error::New("tool event member of the wrong type");
  return ev;
}

// Gives the page only the id, the title and the two times; hashes, topics and the summary stay on
// the server side.
ojson ConversationToJSON(const Conversation& c) {
  return ojson{{"id", c.ID},
               {"title", c.Title},
               {"created_at", FormatJSONTime(c.CreatedAt)},
               {"updated_at", FormatJSONTime(c.UpdatedAt)}};
}

ojson MessageToJSON(const ChatMessage& m) {
  ojson out{{"id", m.ID}, {"conversation_id", m.ConversationID}, {"role", m.Role}, {"content", m.Content}};
  // Images and tool events are present as null when empty, while linked_doc, model and usage are
  // left out altogether. A reader of this JSON has to handle both forms.
  out["images"] = m.Images.empty() ? ojson(nullptr) : ojson(m.Images);
  if (!m.LinkedDoc.empty()) out["linked_doc"] = m.LinkedDoc;
  if (m.ToolEvents.empty()) {
    out["tool_events"] = nullptr;
  } else {
    ojson events = ojson::array();
    for (const ToolEvent& ev : m.ToolEvents) events.push_back(ToolEventToJSON(ev));
    out["tool_events"] = std::move(events);
  }
  if (!m.Model.empty()) out["model"] = m.Model;
  if (m.Usage) out["usage"] = ojson{{"prompt", m.Usage->Prompt}, {"completion", m.Usage->Completion}};
  out["created_at"] = FormatJSONTime(m.CreatedAt);
  return out;
}

// The counterpart of DecodeMessageColumns. Empty lists become empty text and not "[]", which the
// decoder takes as nothing to parse. Whatever the three text fields held before is overwritten, so
// a change has to be made to Images, ToolEvents or Usage.
void marshalMessageJSONColumns(ChatMessage& m) {
  m.ImagesJSON = m.Images.empty() ? std::string() : DumpJSON(json(m.Images));
  m.ToolEventsJSON.clear();
  if (!m.ToolEvents.empty()) {
    ojson events = ojson::array();
    for (const ToolEvent& ev : m.ToolEvents) events.push_back(ToolEventToJSON(ev));
    m.ToolEventsJSON = DumpJSON(events);
  }
  m.UsageJSON.clear();
  // The dereference below relies on IsZero being true for a message without usage.
  if (!IsZero(m.Usage)) {
    m.UsageJSON = DumpJSON(ojson{{"prompt", m.Usage->Prompt}, {"completion", m.Usage->Completion}});
  }
}

// --- Conversations -------------------------------------------------------------

Result<Conversation> GetConversation(Database& db, uint64_t id) {
  Result<std::vector<Conversation>> rows = QueryConversations(db, " WHERE id = ? LIMIT 1", {id});
  if (!rows.ok()) return rows.error();
  // A missing row is an error here, whereas FindConvByUUID reports it as an empty optional.
  if (rows->empty()) return ErrRecordNotFound();
  return std::move(rows->front());
}

Result<Conversation> FindConvByID(Database& db, uint64_t id) { return GetConversation(db, id); }

Result<std::optional<Conversation>> FindConvByUUID(Database& db, std::string_view uuid) {
  Result<std::vector<Conversation>> rows = QueryConversations(db, " WHERE uuid = ? LIMIT 1", {uuid});
  if (!rows.ok()) return rows.error();
  // Not finding the uuid is an ordinary answer, so callers must tell three outcomes apart: an
  // error, no conversation, and a conversation.
  if (rows->empty()) return std::optional<Conversation>();
  return std::optional<Conversation>(std::move(rows->front()));
}

Result<std::vector<Conversation>> ListConversations(Database& db) {
  return QueryConversations(db, " ORDER BY updated_at DESC", {});
}

Result<std::vector<Conversation>> ListConversationsSince(Database& db, const TimeValue& since) {
  return QueryConversations(db, std::string(" WHERE updated_at >= ?") + kNewestFirst, {since});
}

// Picks conversations that have topics but no tokens for them yet. A NULL topics value is left out
// too, because comparing NULL with '' is not true in SQL.
Result<std::vector<Conversation>> ListConvsTokensMissing(Database& db, const TimeValue& since) {
  return QueryConversations(
      db,
      std::string(" WHERE updated_at >= ? AND topics <> '' AND (topic_tokens IS NULL OR topic_tokens = '')") +
          kNewestFirst,
      {since});
}

Result<std::vector<uint64_t>> ListConvsTopicsStale(Database& db, const TimeValue& since) {
  // Only the two times are read: the instants they stand for are compared
  // here (their texts may carry different offsets).
  std::vector<uint64_t> out;
  Error err = db.Query(std::string("SELECT id, updated_at, topics_at FROM conversations WHERE updated_at >= ?") +
                           kNewestFirst,
                       {since}, [&](const DbRow& row) {
                         TimeValue updated, topics;
                         if (Error e = ReadTime(row, 1, &updated)) return e;
                         if (Error e = ReadTime(row, 2, &topics)) return e;
                         // Strictly later, so topics made at the very instant of the last update
                         // are current. An update at 10:00+08:00 and topics at 02:00Z are the same
                         // instant and not stale, though their texts differ.
                         if (updated.instant > topics.instant) out.push_back(static_cast<uint64_t>(row.Int(0)));
                         return Error();
                       });
  if (err) return err;
  return out;
}

// Together with ListLegacySoftDeletedConversations this splits the table in two by deleted_at,
// with no order promised in either half.
Result<std::vector<Conversation>> ListLiveConversations(Database& db) {
  return QueryConversations(db, " WHERE deleted_at IS NULL", {});
}

Result<std::vector<Conversation>> ListLegacySoftDeletedConversations(Database& db) {
  return QueryConversations(db, " WHERE deleted_at IS NOT NULL", {});
}

// The new row is always live: deleted_at is written as NULL whatever the struct says. RETURNING
// hands back the id in the same statement, so no second query is needed to learn it.
Error InsertConversation(Database& db, Conversation& c) {
  uint64_t id = 0;
  Error err = db.Query(
      "INSERT INTO conversations (title, created_at, updated_at, deleted_at, uuid, content_hash, topics, "
      "topic_tokens, topics_at, history_summary, summary_upto_msg_id) VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id",
      {c.Title, c.CreatedAt, c.UpdatedAt, c.UUID, c.ContentHash, c.Topics, c.TopicTokens, c.TopicsAt, c.HistorySummary,
       c.SummaryUptoMsgID},
      [&](const DbRow& row) {
        id = static_cast<uint64_t>(row.Int(0));
        return Error();
      });
  if (err) return err;
  // The struct changes only once the insert has succeeded, and DeletedAt is cleared to match the
  // row.
  c.ID = id;
  c.DeletedAt.reset();
  return Error();
}

// Issues no statement for the messages; DeleteConversationMessages is the call for those.
Error DeleteConversationRow(Database& db, uint64_t id) {
  return ExecOnly(db, "DELETE FROM conversations WHERE id = ?", {id});
}

// Writes the title, the content hash and both times. The uuid, the topics and the summary keep
// their stored values, even if the struct passed in holds others.
Error UpdateConversationPrimary(Database& db, const Conversation& c) {
  return ExecOnly(db,
                  "UPDATE conversations SET title = ?, content_hash = ?, created_at = ?, updated_at = ? WHERE id = ?",
                  {c.Title, c.ContentHash, c.CreatedAt, c.UpdatedAt, c.ID});
}

// The time comes from the caller and goes to topics_at alone. Raising updated_at here would make
// the conversation look changed, and ListConvsTopicsStale could pick it again.
Error UpdateConvTopics(Database& db, uint64_t id, std::string_view topics, std::string_view topic_tokens,
                       const TimeValue& at) {
  return ExecOnly(db, "UPDATE conversations SET topics = ?, topic_tokens = ?, topics_at = ? WHERE id = ?",
                  {topics, topic_tokens, at, id});
}

// Leaves topics_at alone, since the topics themselves have not been made anew. This fits the rows
// that ListConvsTokensMissing returns.
Error UpdateConvTopicTokens(Database& db, uint64_t id, std::string_view topic_tokens) {
  return ExecOnly(db, "UPDATE conversations SET topic_tokens = ? WHERE id = ?", {topic_tokens, id});
}

// The summary and the id of the last message it covers go in with one statement, so a reader never
// sees one without the other.
Error UpdateConvHistorySummary(Database& db, uint64_t id, std::string_view summary, uint64_t upto_msg_id) {
  return ExecOnly(db, "UPDATE conversations SET history_summary = ?, summary_upto_msg_id = ? WHERE id = ?",
                  {summary, upto_msg_id, id});
}

// Clears all that is derived from the messages in one statement. With its topics empty the row
// also drops out of ListConvsTokensMissing, so tokens are not made for topics that are gone.
Error ResetConversationDerived(Database& db, uint64_t id) {
  return ExecOnly(db,
                  "UPDATE conversations SET topics = '', topic_tokens = '', topics_at = ?, history_summary = '', "
                  "summary_upto_msg_id = 0 WHERE id = ?",
                  {TimeValue{}, id});
}

Error SetConversationUUID(Database& db, uint64_t id, std::string_view uuid) {
  return ExecOnly(db, "UPDATE conversations SET uuid = ? WHERE id = ?", {uuid, id});
}

// Lowers updated_at to the time of the newest message where it runs more than a minute ahead. With
// the newest message at 12:00:00, an updated_at of 12:05:00 is set back to 12:00:00, while
// 12:00:40 or exactly 12:01:00 stays.
Result<int> RepairInflatedConvUpdatedAt(Database& db) {
  struct Inflated {
    uint64_t id;
    TimeValue newest;
  };
  // Rows are collected first and updated once the query has ended, so the table is not changed
  // under the read that walks it.
  std::vector<Inflated> repairs;
  // The newest message by created_at, as its text orders.
  Error err = db.Query(
      "SELECT c.id, c.updated_at, (SELECT m.created_at FROM messages m WHERE m.conversation_id = c.id "
      "ORDER BY m.created_at DESC LIMIT 1) FROM conversations c",
      {}, [&](const DbRow& row) {
        // The subquery gives NULL for a conversation without messages, which has nothing to be
        // measured against.
        if (row.IsNull(2)) return Error();
        Result<TimeValue> updated = row.Time(1);
        Result<TimeValue> newest = row.Time(2);
        // A time that cannot be read skips just this row, where the list functions would fail as a
        // whole.
        if (!updated.ok() || !newest.ok()) return Error();
        if (updated->instant - newest->instant > std::chrono::seconds(60)) {
          repairs.push_back({static_cast<uint64_t>(row.Int(0)), *newest});
        }
        return Error();
      });
  if (err) return err;
  int repaired = 0;
  for (const Inflated& r : repairs) {
    // A failed update is left out of the count and does not stop the rest, so the result says how
    // many rows were really changed.
    if (ExecOnly(db, "UPDATE conversations SET updated_at = ? WHERE id = ?", {r.newest, r.id}).ok()) ++repaired;
  }
  return repaired;
}

// --- Messages --------------------------------------------------------------------

Result<std::vector<ChatMessage>> GetMessages(Database& db, uint64_t conversation_id) {
  return QueryMessages(db, " WHERE conversation_id = ? ORDER BY id ASC", {conversation_id});
}

Error InsertMessage(Database& db, ChatMessage& m) {
  // Has to run before the statement, which binds the text columns and not the lists. They are
  // rebuilt in the caller's struct even if the insert then fails.
  marshalMessageJSONColumns(m);
  uint64_t id = 0;
  Error err = db.Query(
      "INSERT INTO messages (conversation_id, role, msg_uuid, content, images, linked_doc, tool_events, model, "
      "usage, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {m.ConversationID, RoleOrDefault(m.Role), m.MsgUUID, m.Content, m.ImagesJSON, m.LinkedDoc, m.ToolEventsJSON,
       m.Model, m.UsageJSON, m.CreatedAt},
      [&](const DbRow& row) {
        id = static_cast<uint64_t>(row.Int(0));
        return Error();
      });
  if (err) return err;
  m.ID = id;
  // The row got "user" for an empty role, so the struct is brought into line with it.
  if (m.Role.empty()) m.Role = "user";
  return Error();
}

// Replaces all columns except id and conversation_id, so a message cannot move to another
// conversation this way. Pass a fully loaded message, as a field left empty is written empty.
Error UpdateMessage(Database& db, ChatMessage& m) {
  marshalMessageJSONColumns(m);
  return ExecOnly(db,
                  "UPDATE messages SET role = ?, msg_uuid = ?, content = ?, images = ?, linked_doc = ?, "
                  "tool_events = ?, model = ?, usage = ?, created_at = ? WHERE id = ?",
                  {RoleOrDefault(m.Role), m.MsgUUID, m.Content, m.ImagesJSON, m.LinkedDoc, m.ToolEventsJSON, m.Model,
                   m.UsageJSON, m.CreatedAt, m.ID});
}

Error DeleteMessage(Database& db, uint64_t id) { return ExecOnly(db, "DELETE FROM messages WHERE id = ?", {id}); }

// Looks at the last message by id and deletes it only if its role is "assistant". After user,
// assistant the answer goes and the result is true; after user, assistant, user nothing is deleted
// and it is false. Of two assistant messages at the end, one call removes just the last.
Result<bool> DeleteTrailingAssistant(Database& db, uint64_t conversation_id) {
  uint64_t id = 0;
  std::string role;
  bool found = false;
  Error err = db.Query("SELECT id, role FROM messages WHERE conversation_id = ? ORDER BY id DESC LIMIT 1",
                       {conversation_id}, [&](const DbRow& row) {
                         found = true;
                         id = static_cast<uint64_t>(row.Int(0));
                         role = row.Text(1);
                         return Error();
                       });
  if (err) return err;
  // An empty conversation ends here as well, with false and not an error.
  if (!found || role != "assistant") return false;
  if (Error e = DeleteMessage(db, id)) return e;
  return true;
}

Error DeleteConversationMessages(Database& db, uint64_t conversation_id) {
  return ExecOnly(db, "DELETE FROM messages WHERE conversation_id = ?", {conversation_id});
}

Error SetMessageUUID(Database& db, uint64_t id, std::string_view uuid) {
  return ExecOnly(db, "UPDATE messages SET msg_uuid = ? WHERE id = ?", {uuid, id});
}

// The text is matched literally and with case, so "%" and "_" are no wildcards as they would be
// with LIKE. The numbered ?1 lets one bound value serve both tests. The images column is searched
// as raw JSON, so characters that JSON escapes match only in their escaped form.
Result<std::vector<ChatMessage>> ListMessagesContaining(Database& db, std::string_view text) {
  return QueryMessages(db, " WHERE instr(content, ?1) > 0 OR instr(images, ?1) > 0 ORDER BY id ASC", {text});
}

// Takes the images as finished JSON and bypasses marshalMessageJSONColumns. The text must be an
// array of strings or empty, since GetMessages shows no images for anything it cannot decode.
Error UpdateMessageContentImages(Database& db, uint64_t id, std::string_view content, std::string_view images_json) {
  return ExecOnly(db, "UPDATE messages SET content = ?, images = ? WHERE id = ?", {content, images_json, id});
}

}  // namespace qel
