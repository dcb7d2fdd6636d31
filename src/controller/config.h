// The UI preferences routes: the front end reads every preference with one
// call and changes them with partial updates; the interface language can be
// saved alone, also before any vault is open. The checks of every value are
// in service/vault/uiconfig_normalize.h, the files in models/uiconfig.h.
//
// Each handler holds UIConfigMutex() for the whole of its work: shared for
// the read, exclusive for the two saves.
#ifndef QEL_CONTROLLER_CONFIG_H_
#define QEL_CONTROLLER_CONFIG_H_

#include <string_view>

#include "common/http.h"

namespace qel {

// GET /api/config/ui: 200 with the merged record. A `doc` of `chat` whose
// target no longer exists in the open vault is left out of the reply (the
// file keeps it).
Response HandleGetUIConfig(const Request& req);

// POST /api/config/ui: applies a partial update (global sections to the
// global file, vault sections to the vault file) and answers 200 with the
// merged record. 400 "Invalid request" for a body of the wrong shape, 400
// "Unsupported locale" for another language (nothing saved), 500 when a file
// cannot be written (a global part already written stays). Shares its name
// with the file operation of models/uiconfig.h; this one takes a request.
Response HandleSaveUIConfig(const Request& req);

// POST /api/setup/locale {"locale": "zh-CN" | "en-US"}: saves the interface
// language in the global file; 200 {"locale": ...}.
Response HandleSaveLocale(const Request& req);

// The language chosen at installation (--lang): saved as the interface
// language when none is saved yet (normalised to "zh-CN" or "en-US"); a
// saved one is never replaced, and an empty `lang` does nothing. A failed
// save is logged.
void PersistStartupLanguage(std::string_view lang);

}  // namespace qel

#endif  // QEL_CONTROLLER_CONFIG_H_
