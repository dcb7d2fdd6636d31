// The library names the assistant's mind-map and whiteboard tools take from
// the model: cleaned the way a model tends to write them (a library folder
// prefix, an extension, back slashes) and checked against the library rules
// and against what is on disk when the tool stages its proposal.
#ifndef QEL_SERVICE_ASSISTANT_LIBRARY_NAMES_H_
#define QEL_SERVICE_ASSISTANT_LIBRARY_NAMES_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "service/vault/vault_session.h"

namespace qel {

// The library name of a mind map that does not exist yet. The name is
// trimmed, "\" read as "/", "/" trimmed from both ends, and a leading
// "personal/mindmap/" and a trailing ".smm.json" dropped. Refused: a name
// the library rules refuse ("名称 %q 非法: %w"), and a name taken by anything
// ("已存在同名思维导图 %s，请换一个名字").
Result<std::string> validateNewMindmapPath(const VaultSession& session, std::string_view name);

// The same cleaning for a mind map that must exist; a missing one is
// refused with "找不到名为 %s 的思维导图（...）".
Result<std::string> validateExistingMindmapPath(const VaultSession& session, std::string_view name);

// The same for a new whiteboard ("personal/whiteboard/", ".excalidraw.json";
// a taken name: "已存在同名白板 %s，请换一个名字").
Result<std::string> validateNewWhiteboardPath(const VaultSession& session, std::string_view name);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_LIBRARY_NAMES_H_
