// The edit loop of an AI document edit: the chat model revises a document
// through one tool, edit_doc, whose batches of exact old/new replacements
// are applied with replaceUnique and reported back, round after round,
// until the model answers without calling it. At most kEditLoopMaxRounds
// rounds and kEditLoopMaxEdits applied edits. Nothing is saved here.
//
// No state: every call builds its own conversation with the model.
#ifndef QEL_SERVICE_ASSISTANT_EDIT_LOOP_H_
#define QEL_SERVICE_ASSISTANT_EDIT_LOOP_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "service/ai/openai_client.h"
#include "service/assistant/patch_blocks.h"

namespace qel {

inline constexpr int kEditLoopMaxRounds = 8;
inline constexpr int kEditLoopMaxEdits = 200;

// The edit_doc tool as the model is offered it.
nlohmann::json editDocToolDef();

// The system message of the loop, with the English language rule appended
// when the document's content language is "en-US".
std::string editLoopSystemPrompt(std::string_view doc);

// The first user message: the document (as left by the pre-applied
// blocks), the instruction when not blank, the suggestion, and what the
// pre-applied blocks did (their count, each failed block with its search
// text cut to 300 characters) or the plain request to carry it all out.
std::string buildEditLoopUserMsg(std::string_view doc, std::string_view instruction, std::string_view suggestion,
                                 int pre_applied, const std::vector<patchFailure>& failures);

struct EditToolOutcome {
  std::string report;  // the tool result for the model
  std::string text;    // the document after the call
  int edits = 0;       // edits applied by the loop so far
};

// One tool call of the loop on the current text. Unknown tools, arguments
// that do not parse and empty batches only answer the model; each edit of
// a batch applies or fails on its own.
EditToolOutcome execEditToolCall(std::string_view text, int edits, const ToolCallPart& call);

struct EditLoopResult {
  std::string text;  // the document after the loop's edits
  int edits = 0;     // edits applied by the loop (not the pre-applied blocks)
  Error err;
};

// Runs the loop on `doc` with the chat model of the AI configuration.
// Errors: the configuration's, a failed completion (after one retry of a
// transient one), an answer without choices, the round and the edit limit.
// The text and count reached so far come back with an error too.
EditLoopResult runEditLoop(const Context& ctx, std::string_view doc, std::string_view instruction,
                           std::string_view suggestion, int pre_applied, const std::vector<patchFailure>& failures);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_EDIT_LOOP_H_
