#include "service/documents/hooks.h"

#include "common/installed.h"

namespace qel {

namespace {

// Made on first use and never destroyed, so that work still running at exit
// can read it.
Installed<DocumentsHooks>& Hooks() {
  static auto* hooks = new Installed<DocumentsHooks>;
  return *hooks;
}

}  // namespace

void SetDocumentsHooks(DocumentsHooks hooks) { Hooks().Set(std::move(hooks)); }

DocumentsHooks DocumentsUpperCalls() { return Hooks().Get(); }

}  // namespace qel
