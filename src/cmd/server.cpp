#include "cmd/commands.h"

namespace qel {

Error RunServer() {
  // The HTTP frame is not part of this build yet; say so rather than
  // pretend to serve.
  return Error::New("server: the HTTP server is not built yet");
}

}  // namespace qel
