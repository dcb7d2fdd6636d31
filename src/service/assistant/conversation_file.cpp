/*
 * Converts conversations between database rows, an in-memory conversationFile and the JSON text on
 * disk. On the way out, conversationFileOf gathers the rows, one writing pass produces the
 * indented text and the compact form that is hashed, and writeConversationFileText stages and
 * commits the text. On the way in, the bytes are size-limited, repaired to valid UTF-8, checked
 * for depth, parsed and decoded member by member, and messageOfFile turns each message back into a
 * row. The hash leaves out the conversation's id and times, so it changes only with the title or
 * the messages. The functions here take no conversation lock; the one state they share is the
 * atomic behind newUUID.
 */
#include "service/assistant/conversation_file.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/pathutil.h"
#include "common/rawjson.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/assistant/conversation_file_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using json = nlohmann::json;

constexpr char kChatExt[] = ".chat.json";
// Deeper than any conversation file nests (an event's hits lie at depth 6).
constexpr int kMaxFileDepth = 64;

// Puts a hyphen before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping: 32 hex digits
// and 4 hyphens, the 36 reserved. The caller has already set the version and variant bits.
std::string FormatUUID(const unsigned char b[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// The fallback of newUUID when RAND_bytes fails. It asks RAND_bytes once more, then takes one byte
// from each random_device draw. Ids made here carry no time, so they do not sort by creation as
// the version 7 ones do.
std::string NewUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  }
  // The high four bits become the version, 4, and the top two bits of byte 8 the variant, binary
  // 10; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

// The last 60-bit time of a version 7 id this process made: milliseconds
// since the epoch, then 12 bits of the millisecond's fraction (RFC 9562,
// method 3). Each new id takes a later one, so ids made here increase.
std::atomic<uint64_t> g_last_v7_time{0};

// Writes JSON in the two layouts of the file at once, each string escaped
// once: indented by two spaces a level, one member or element a line, as
// nlohmann's dump(2) lays it out (the file), and compact (the hashed form,
// which leaves out the members written while only_file is set). Strings
// go through AppendJSONString.
class ConversationJSONWriter {
 public:
  // A null string turns its layout off for good, since Active() skips it; encoding without a hash,
  // or hashing without a text, relies on this.
  ConversationJSONWriter(std::string* file, std::string* hashed) : layouts_{{file, true}, {hashed, false}} {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key) {
    scratch_.clear();
    AppendJSONString(scratch_, key);
    for (Layout& l : layouts_) {
      if (!Active(l)) continue;
      Separate(l);
      *l.out += scratch_;
      *l.out += l.indent ? ": " : ":";
      // Tells the next Separate() that a value follows its key, so that no comma or line break
      // comes between them.
      l.after_key = true;
    }
  }
  void String(std::string_view s) {
    scratch_.clear();
    AppendJSONString(scratch_, s);
    Raw(scratch_);
  }
  void Int(int64_t v) { Raw(std::to_string(v)); }
  void Member(std::string_view key, std::string_view s) {
    Key(key);
    String(s);
  }
  // While set, what is written goes to the file only.
  bool only_file = false;

 private:
  struct Layout {
    std::string* out;
    bool indent;
    bool after_key = false;
    std::vector<bool> empty{};  // per open container: nothing written in it yet
  };
  // The compact layout misses everything written while only_file is set. The flag may therefore
  // change only between whole members: an Open without its Close, or a key without its value,
  // would leave that layout's container stack or after_key wrong.
  bool Active(const Layout& l) const { return l.out != nullptr && (l.indent || !only_file); }
  void Raw(std::string_view text) {
    for (Layout& l : layouts_) {
      if (!Active(l)) continue;
      Separate(l);
      *l.out += text;
    }
  }
  // Runs before each key, value and opening bracket. For {"a":1,"b":2}, "a" finds the object empty
  // and writes no comma, 1 follows a key and returns early, and "b" finds the object no longer
  // empty and writes the comma.
  static void Separate(Layout& l) {
    if (l.after_key) {
      l.after_key = false;
      return;
    }
    if (l.empty.empty()) return;  // the root value
    if (!l.empty.back()) *l.out += ',';
    l.empty.back() = false;
    NewLine(l);
  }
  void Open(char c) {
    for (Layout& l : layouts_) {
      if (!Active(l)) continue;
      // Before the push, because the comma and line break belong to the parent container.
      Separate(l);
      *l.out += c;
      l.empty.push_back(true);
    }
  }
  void Close(char c) {
    for (Layout& l : layouts_) {
      if (!Active(l)) continue;
      const bool empty = l.empty.back();
      // Popped before the line break, so the closing bracket is indented like the line that opened
      // its container. An empty container gets no line break and stays {} or [].
      l.empty.pop_back();
      if (!empty) NewLine(l);
      *l.out += c;
    }
  }
  static void NewLine(Layout& l) {
    if (!l.indent) return;
    *l.out += '\n';
    // Two spaces for each open container: a message's members lie inside the root object, the
    // messages array and the message, so they start after 6 spaces.
    l.out->append(2 * l.empty.size(), ' ');
  }

  Layout layouts_[2];
  std::string scratch_;
};

void WriteStrings(ConversationJSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// id, role, content and created_at are written even when empty, the other members only when they
// hold something. All of it goes into the hash, so a change to the members, their order or these
// conditions gives existing files another hash, and SyncWithFile then re-indexes their rows under
// new ids.
void WriteFileMessage(ConversationJSONWriter& w, const conversationFileMessage& m) {
  w.BeginObject();
  w.Member("id", m.id);
  w.Member("role", m.role);
  w.Member("content", m.content);
  if (!m.images.empty()) {
    w.Key("images");
    WriteStrings(w, m.images);
  }
  if (!m.linked_doc.empty()) w.Member("linked_doc", m.linked_doc);
  if (!m.tool_events.empty()) {
    w.Key("tool_events");
    w.BeginArray();
    for (const ToolEvent& ev : m.tool_events) {
      // The members of ToolEventToJSON.
      w.BeginObject();
      w.Member("kind", ev.Kind);
      w.Member("path", ev.Path);
      if (!ev.Hits.empty()) {
        w.Key("hits");
        WriteStrings(w, ev.Hits);
      }
      if (!ev.Mermaid.empty()) w.Member("mermaid", ev.Mermaid);
      if (!ev.Content.empty()) w.Member("content", ev.Content);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.model.empty()) w.Member("model", m.model);
  // Tests for presence, not for zero: a usage of 0 and 0 is written and so stays distinct from no
  // usage.
  if (m.usage) {
    w.Key("usage");
    w.BeginObject();
    w.Key("prompt");
    w.Int(m.usage->Prompt);
    w.Key("completion");
    w.Int(m.usage->Completion);
    w.EndObject();
  }
  w.Member("created_at", FormatJSONTime(m.created_at));
  w.EndObject();
}

// The file's text into *file and the hashed form into *hashed (either may
// be null).
void WriteConversation(const conversationFile& f, std::string* file, std::string* hashed) {
  // Estimates that save reallocations, not limits: 10 messages reserve 7424 bytes for the file and
  // 5376 for the hashed form.
  if (file) file->reserve(1024 + f.messages.size() * 640);
  if (hashed) hashed->reserve(256 + f.messages.size() * 512);
  ConversationJSONWriter w(file, hashed);
  w.BeginObject();
  // The id and the two times go to the file only, so a change of updated_at alone leaves the hash
  // as it was. The title between them is hashed.
  w.only_file = true;
  w.Member("id", f.id);
  w.only_file = false;
  w.Member("title", f.title);
  w.only_file = true;
  w.Member("created_at", FormatJSONTime(f.created_at));
  w.Member("updated_at", FormatJSONTime(f.updated_at));
  w.only_file = false;
  w.Key("messages");
  w.BeginArray();
  for (const conversationFileMessage& m : f.messages) WriteFileMessage(w, m);
  w.EndArray();
  w.EndObject();
  // The final line break is added outside the writer and is not part of the hashed form.
  if (file) file->push_back('\n');
}

// Decoding: a member absent or null keeps its empty value; one of another
// type is an error.
Error BadMember(std::string_view key) { return Errorf("member %q has the wrong type", key); }

Error TextMember(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return BadMember(key);
  *out = it->get<std::string>();
  return Error();
}

Error TimeMember(const json& obj, const char* key, TimeValue* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return BadMember(key);
  Result<TimeValue> t = ParseJSONTime(it->get_ref<const std::string&>());
  if (!t.ok()) return Errorf("member %q: %w", key, t.error());
  *out = *t;
  return Error();
}

Error IntMember(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  // The parser stores non-negative integers as unsigned, so the upper bound is checked here:
  // 9223372036854775808 is refused instead of turning negative in the conversion. Fractions, and
  // whole numbers written as 1.0, are refused by the branch below.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return BadMember(key);
  } else if (!it->is_number_integer()) {
    return BadMember(key);
  }
  *out = it->get<int64_t>();
  return Error();
}

// Fills *m as it goes, so after an error it may hold part of the message; decodeConversationFile
// then drops it. Null is accepted for a whole member but not for an element of images.
Error DecodeMessage(const json& v, conversationFileMessage* m) {
  if (!v.is_object()) return Error::New("message is not an object");
  for (auto [key, field] : {std::pair{"id", &m->id}, std::pair{"role", &m->role}, std::pair{"content", &m->content},
                            std::pair{"linked_doc", &m->linked_doc}, std::pair{"model", &m->model}}) {
    if (Error err = TextMember(v, key, field)) return err;
  }
  if (auto it = v.find("images"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return BadMember("images");
    for (const json& e : *it) {
      if (!e.is_string()) return BadMember("images");
      m->images.push_back(e.get<std::string>());
    }
  }
  if (auto it = v.find("tool_events"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return BadMember("tool_events");
    for (const json& e : *it) {
      Result<ToolEvent> ev = ToolEventFromJSON(e);
      if (!ev.ok()) return Errorf("member \"tool_events\": %w", ev.error());
      m->tool_events.push_back(std::move(ev).value());
    }
  }
  if (auto it = v.find("usage"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return BadMember("usage");
    TokenUsage u;
    if (Error err = IntMember(*it, "prompt", &u.Prompt)) return err;
    if (Error err = IntMember(*it, "completion", &u.Completion)) return err;
    // Set only once both counts have decoded. An empty object still counts as a usage, while null
    // or an absent member leaves none.
    m->usage = u;
  }
  return TimeMember(v, "created_at", &m->created_at);
}

}  // namespace

// Makes a version 7 id: 48 bits of milliseconds, 12 bits of the fraction and 62 random bits.
// RAND_bytes fills all 16 bytes first and the time, version and variant are written over them.
std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return NewUUIDv4();
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // For ns = 1500000 this is 1 << 12 | 500000 * 4096 / 1000000 = 4096 | 2048 = 6144. The fraction
  // is at most 4095, so it never reaches the millisecond bits.
  const uint64_t now = (ns / 1000000) << 12 | ((ns % 1000000) * 4096 / 1000000);
  uint64_t prev = g_last_v7_time.load();
  uint64_t t = 0;
  // When the clock stands still or goes back, the id takes the last time plus one: a second call
  // at 6144 gets 6145. A failed exchange reloads prev, so t is worked out again and two threads
  // never get the same time.
  do {
    t = now > prev ? now : prev + 1;
  } while (!g_last_v7_time.compare_exchange_weak(prev, t));
  const uint64_t ms = t >> 12;
  // Highest byte first, so that the text of the ids sorts in the order of their times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((t >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(t & 0xFF);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

// The path relative to the vault, as the trash row and the version history name the file. It does
// not check the uuid; chatFilePath does.
std::string chatFileRel(std::string_view uuid) { return "personal/chat/" + std::string(uuid) + kChatExt; }

// Returns an empty string when the vault has no chat directory or the uuid cannot be an entry
// name, which keeps a uuid from outside from naming another place. Callers must test for empty
// before using the path.
std::string chatFilePath(const VaultSession& session, std::string_view uuid) {
  if (!session.vault || session.vault->paths.ChatDir.empty() || uuid.empty() || ValidateEntryName(uuid)) return "";
  return session.vault->paths.ChatDir + "/" + std::string(uuid) + kChatExt;
}

conversationFile conversationFileOf(const Conversation& c, const std::vector<ChatMessage>& messages) {
  conversationFile f;
  f.id = c.UUID;
  f.title = c.Title;
  f.created_at = c.CreatedAt;
  f.updated_at = c.UpdatedAt;
  f.messages.reserve(messages.size());
  for (const ChatMessage& m : messages) {
    conversationFileMessage fm;
    // The new id exists only in the returned value; the row passed in keeps its empty one. Two
    // calls for such a row give different ids and so different hashes, which is why a text and its
    // hash should come from one conversationFile.
    fm.id = m.MsgUUID.empty() ? newUUID() : m.MsgUUID;
    fm.role = m.Role;
    fm.content = m.Content;
    fm.images = m.Images;
    fm.linked_doc = m.LinkedDoc;
    fm.tool_events = m.ToolEvents;
    fm.model = m.Model;
    fm.usage = m.Usage;
    fm.created_at = m.CreatedAt;
    f.messages.push_back(std::move(fm));
  }
  return f;
}

// Leaves ID unset, since the database gives it on insert; only the uuid carries over from the
// file.
ChatMessage messageOfFile(const conversationFileMessage& fm, uint64_t conversation_id) {
  ChatMessage m;
  m.ConversationID = conversation_id;
  m.Role = fm.role;
  m.MsgUUID = fm.id;
  m.Content = fm.content;
  m.Images = fm.images;
  m.LinkedDoc = fm.linked_doc;
  m.ToolEvents = fm.tool_events;
  m.Model = fm.model;
  m.Usage = fm.usage;
  m.CreatedAt = fm.created_at;
  return m;
}

// One pass fills both forms, so the hash belongs to exactly this text. Decoding the text and
// calling contentHashOf must give the same hash, or SyncWithFile would take the file for one
// changed outside.
EncodedConversation encodeConversationFileWithHash(const conversationFile& f) {
  EncodedConversation out;
  std::string hashed;
  WriteConversation(f, &out.text, &hashed);
  out.hash = HashContent(hashed);
  return out;
}

std::string encodeConversationFile(const conversationFile& f) {
  std::string out;
  WriteConversation(f, &out, nullptr);
  return out;
}

// Hashes the decoded content, not the file's bytes: other indentation, another order of members or
// members the decoder does not know leave the hash the same.
std::string contentHashOf(const conversationFile& f) {
  std::string hashed;
  WriteConversation(f, nullptr, &hashed);
  return HashContent(hashed);
}

// Allocated once and never freed, so the reference stays valid until the process ends. The shift
// turns bytes into whole MiB: 8388608 would show as 8.
const Error& ErrConversationFull() {
  static const Error* e =
      new Error(catalog::Errorf("service.error.the_conversation_reached_its_d_mib_limit_start_a_59c873",
                                static_cast<int>(kMaxConversationFileBytes >> 20)));
  return *e;
}

// Members it does not know are ignored, and the next write of the conversation drops them from the
// file.
Result<conversationFile> decodeConversationFile(std::string_view text) {
  std::string valid;
  if (!utf8::Valid(text)) {
    valid = utf8::ToValid(text);
    // text now views `valid`, which is declared outside the block so that it outlives the parse.
    text = valid;
  }
  // Measured on the text, before any tree is built from it.
  if (JSONNestingDepth(text, kMaxFileDepth) > kMaxFileDepth) return Error::New("nested too deeply");
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("not valid JSON");
  if (!doc.is_object()) return Error::New("not a JSON object");
  conversationFile f;
  if (Error err = TextMember(doc, "id", &f.id)) return err;
  if (Error err = TextMember(doc, "title", &f.title)) return err;
  if (Error err = TimeMember(doc, "created_at", &f.created_at)) return err;
  if (Error err = TimeMember(doc, "updated_at", &f.updated_at)) return err;
  if (auto it = doc.find("messages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return BadMember("messages");
    f.messages.reserve(it->size());
    for (const json& v : *it) {
      conversationFileMessage m;
      // Counts from 1: with two messages already decoded, a failure names message 3.
      if (Error err = DecodeMessage(v, &m)) return Errorf("message %d: %w", f.messages.size() + 1, err);
      f.messages.push_back(std::move(m));
    }
  }
  return f;
}

Result<conversationFile> readConversationFile(const VaultSession& session, std::string_view uuid) {
  const std::string full = chatFilePath(session, uuid);
  if (full.empty()) return Errorf("invalid conversation id %q", uuid);
  Result<std::string> bytes = ReadFile(full, kMaxConversationFileBytes);
  if (!bytes.ok()) return bytes.error();
  Result<conversationFile> f = decodeConversationFile(*bytes);
  if (!f.ok()) return Errorf("parse conversation file %s: %w", uuid, f.error());
  return f;
}

// Replaces the whole file. Callers hold the conversation's lock, as this takes none, and an error
// before the commit leaves the old file in place.
Error writeConversationFileText(const VaultSession& session, std::string_view uuid, std::string_view text) {
  const std::string full = chatFilePath(session, uuid);
  if (full.empty()) return Errorf("invalid conversation id %q", uuid);
  // A file the reader would refuse is never written: the conversation
  // stays as it was.
  if (text.size() > kMaxConversationFileBytes) return ErrConversationFull();
  if (Error err = EnsureDir(session.vault->paths.ChatDir, 0755)) return Errorf("create chat dir: %w", err);
  struct stat st {};
  // lstat does not follow a symbolic link, so only a regular file at this path is versioned and
  // passes on its permission bits; a file of mode 0600 stays 0600, and a new one gets 0644.
  const bool exists = CurrentFileSystem().lstat(full, &st) == 0 && S_ISREG(st.st_mode);
  std::optional<Result<StagedFile>> staged;
  const std::function<void()> stage = [&] { staged = StageFileAtomic(full, text, exists ? st.st_mode & 0777 : 0644); };
  if (exists) {
    // The bytes it replaces go to the version history first, read only
    // when a version is due; the new text is flushed meanwhile.
    MaybeSnapshotFileWhile(session, "chat", chatFileRel(uuid), full, stage);
  } else {
    stage();
  }
  // stage must have run by now on either branch, whether or not a version was due, because staged
  // is read without a check. The commit comes last, so the snapshot above still reads the old
  // bytes.
  Error err = staged->ok() ? (*staged)->Commit() : staged->error();
  if (err) return Errorf("write chat file: %w", err);
  return Error();
}

// Does not return the hash; a caller that also stores a row's ContentHash needs
// encodeConversationFileWithHash and writeConversationFileText.
Error writeConversationFile(const VaultSession& session, std::string_view uuid, const conversationFile& f) {
  return writeConversationFileText(session, uuid, encodeConversationFile(f));
}

}  // namespace qel
