// The texts of a chat turn that do not come from the conversation: the
// system prompt (Chinese, or the English-answering form) with the model
// line and a web-search section, the context blocks of the item open in the
// page, of the @-references and of the uploaded text files, and the title
// of a new conversation. They are the model's own instructions, in Chinese
// whatever the interface language.
#ifndef QEL_SERVICE_ASSISTANT_CHAT_PROMPT_H_
#define QEL_SERVICE_ASSISTANT_CHAT_PROMPT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct VaultSession;

// A text file the page read and sent with the message.
struct FileAttachment {
  std::string Name;
  std::string Content;
};

// The per-turn limit of web searches; the prompt names it and the turn
// enforces it.
inline constexpr int kMaxWebSearchesPerTurn = 2;

// The base system prompt: chatSystemPrompt answers in Chinese;
// chatSystemPromptEn is the same with the answering language switched to
// English and a closing language rule. Both made once.
const std::string& chatSystemPrompt();
const std::string& chatSystemPromptEn();

// Appended to the system prompt when the route names a model.
std::string chatModelLine(std::string_view model);

// Appended after the model line: the "unavailable" section, or the rules of
// automatic web search.
std::string webSearchSection(bool available);

// The block of a document open in the page (a chat link that names no
// mind map, whiteboard, sheet or sticky card), with currentDocRules.
std::string currentDocContext(std::string_view doc);

// The context of the item open in the page (a chat link): the link digest
// of a mind map, whiteboard or sheet; nothing for a sticky card (logged);
// the open-document block for anything else; "" without one.
std::string currentItemContext(const VaultSession& session, std::string_view current_doc);

// The block of the @-referenced items: up to 8 documents, folders and item
// snapshots with their rules; "" when no ref is accepted. Bad refs are
// logged and left out.
std::string buildRefsBlock(const VaultSession& session, const std::vector<std::string>& refs);

// The note after the @-referenced snapshots, and the note for the
// snapshots of one kind ("mindmap", "whiteboard", "sticky", "sheet"),
// ending in a line break; "" for another kind.
std::string refSnapshotsNote();
std::string refKindNote(std::string_view kind);

// The rules for changing the open document: intent versus authority to
// save, follow-ups, and the hidden ```qel-patch block of edits.
const std::string& currentDocRules();

// Removes every "［系统记录：…］" annotation (ASCII or full-width brackets)
// with the white space after it.
std::string removeSystemRecords(std::string_view text);

// The title of a new conversation: the trimmed text, cut to 20 characters
// plus "…"; a blank text with images gives "[图片]", with only files
// "[附件]"; a blank text with neither gives "".
std::string makeTitle(std::string_view text, size_t images, size_t files);

// The block of uploaded text files: 30,000 characters a file at most,
// 60,000 in all; files past the budget are named as left out. "" without
// files.
std::string buildFilesBlock(const std::vector<FileAttachment>& files);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CHAT_PROMPT_H_
