// Routes of the /api table that hand a vault file to the desktop: open an
// attachment with its default application, show a file or the vault folder
// in the file manager. Each replies 200 {"message": ...} once the program
// has started, 400 for a missing field, 500 {"error": the service's text}.
#ifndef QEL_CONTROLLER_OPENFILE_H_
#define QEL_CONTROLLER_OPENFILE_H_

#include "common/http.h"

namespace qel {

Response HandleOpenAttachment(const Request& req);  // POST /api/open-file {"href"}
Response HandleRevealEntry(const Request& req);          // POST /api/reveal {"path"}
Response HandleRevealVaultDir(const Request& req);  // POST /api/vault/reveal

}  // namespace qel

#endif  // QEL_CONTROLLER_OPENFILE_H_
