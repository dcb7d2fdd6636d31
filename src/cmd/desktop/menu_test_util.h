// What tests read of the menu labels (cmd/desktop/menu.h).
#ifndef QEL_CMD_DESKTOP_MENU_TEST_UTIL_H_
#define QEL_CMD_DESKTOP_MENU_TEST_UTIL_H_

#include <span>

#include "cmd/desktop/menu.h"

namespace qel {

// Every row of the label table, in its order.
std::span<const MenuLabelRow> MenuLabelTable();

}  // namespace qel

#endif  // QEL_CMD_DESKTOP_MENU_TEST_UTIL_H_
