// The unit tests' stand-in for a framework window (opaque in the shell's
// code, defined by the window module): its state and what was done to it.
// One definition for every test of the shell.
#ifndef QEL_CMD_DESKTOP_WINDOW_FAKE_H_
#define QEL_CMD_DESKTOP_WINDOW_FAKE_H_

#include <string>
#include <vector>

#include "cmd/desktop/shell.h"

namespace qel {

struct NativeWindow {
  bool maximised = false;
  bool minimised = false;
  bool fullscreen = false;
  bool above = false;
  bool visible = true;
  WindowPrefs bounds;  // the normal bounds (Maximised unused)
  double zoom = 1.0;
  std::vector<std::string> calls;
};

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_WINDOW_FAKE_H_
