#include <cstdio>

#include "cmd/commands.h"

namespace qel {

Error RunDesktop() {
  // There is no native window yet. Never pretend one exists.
  return Error::New("the desktop window is not built yet; run `qel server` to use the same application in a browser");
}

}  // namespace qel
