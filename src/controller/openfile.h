// Routes of the /api table that hand a vault file to the desktop: open an
// attachment with its default application, show a file or the vault folder
// in the file manager. Each replies 200 {"message": ...} once the program
// has started, 400 for a missing field, 500 {"error": the service's text}.
#ifndef QEL_CONTROLLER_OPENFILE_H_
#define QEL_CONTROLLER_OPENFILE_H_

#include "common/http.h"

namespace qel {

Response OpenAttachmentRoute(const Request& req);  // POST /api/open-file {"href"}
Response RevealEntry(const Request& req);          // POST /api/reveal {"path"}
Response RevealVaultDirRoute(const Request& req);  // POST /api/vault/reveal

}  // namespace qel

#endif  // QEL_CONTROLLER_OPENFILE_H_
