#!/usr/bin/env bash
# The application menu: published beside the window in the saved language,
# relabelled at once when the page saves another, and its keys: the page
# has its own first (Ctrl+W closes a tab, not the window), Ctrl+Q quits
# through the shut-down. The windows carry the application's icon.
source "$(dirname "$0")/lib.sh" "$@"

V="$T/notes"
mkdir -p "$V/personal/post"
printf '# Welcome\n\nSee [the example page](https://example.org/page) for more.\n' >"$V/personal/post/welcome.md"

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
painted "$WIN"

# The icon at every size (GDK leaves out the 256 px one where the X server
# takes no requests that large, as Xvfb here).
icons=$(xprop -id "$WIN" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | paste -sd ' ')
check "icon sizes: $icons" [ "${icons% Icon (256 x 256)}" = "Icon (16 x 16) Icon (24 x 24) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128)" ]

# The menu as GTK publishes it for the window.
prop() { xprop -id "$WIN" "$1" | sed -n 's/.* = "\(.*\)"$/\1/p'; }
BUS=$(prop _GTK_UNIQUE_BUS_NAME)
MENU=$(prop _GTK_APP_MENU_OBJECT_PATH)
check "the window names its menu ($BUS $MENU)" test -n "$BUS" -a -n "$MENU"
menu() { /usr/bin/python3 "$DESKTOP_TESTS/appmenu.py" "$BUS" "$MENU"; }
menu >"$T/menu-zh"
check "Chinese labels (no saved language, a C locale)" diff - "$T/menu-zh" <<'EOF'
文件
  退出
编辑
  撤销
  重做
  剪切
  复制
  粘贴
  删除
  全选
视图
  重新加载
  强制重新加载
  实际大小
  放大
  缩小
  切换全屏
仓库
  仓库管理…
窗口
  最小化
  缩放
  关闭窗口
帮助
  了解更多
EOF

# The page saves English: the menu follows at once.
read -r PORT TOKEN < <(/usr/bin/python3 "$DESKTOP_TESTS/contact_token.py" "$V")
coproc CHANGED { /usr/bin/python3 "$DESKTOP_TESTS/appmenu.py" "$BUS" "$MENU" --changed; }
read -r -t 30 ready <&"${CHANGED[0]}"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: qel_token=$TOKEN" -H 'Content-Type: application/json' \
  -d '{"locale":"en-US"}' "http://127.0.0.1:$PORT/api/setup/locale")
check "language saved ($code)" [ "$code" = 200 ]
read -r -t 30 changed <&"${CHANGED[0]}"
check "the menu changed" [ "${changed:-}" = changed ]
menu >"$T/menu-en"
check "English labels" diff - "$T/menu-en" <<'EOF'
File
  Quit
Edit
  Undo
  Redo
  Cut
  Copy
  Paste
  Delete
  Select All
View
  Reload
  Force Reload
  Actual Size
  Zoom In
  Zoom Out
  Toggle Full Screen
Vault
  Manage vaults…
Window
  Minimize
  Zoom
  Close
Help
  Learn More
EOF

# Ctrl+W with a document open closes its tab; the window stays.
geometry "$WIN"
xdotool mousemove $((X + 133)) $((Y + 138)) click 1
check "the document opens" wait_line "$T/main.out" '"/api/doc?path=personal%2Fpost%2Fwelcome.md"'
link_at() { geometry "$WIN"; /usr/bin/python3 "$DESKTOP_TESTS/shot.py" find $((X + 320)) $((Y + 120)) 600 300 2563d9 >/dev/null; }
tab_closed() { ! link_at; }
check "its text shows" until_true 20 link_at
xdotool windowactivate --sync "$WIN" key --clearmodifiers ctrl+w
check "Ctrl+W closed the tab" until_true 20 tab_closed
# (found_window searches again when a window goes away during the search,
# as the closed tab's own may)
check "and not the window" until_true 5 found_window '^Orvel Razo'
check "nor the process" running "$QPID"

# Ctrl+Q quits through the shut-down: the vault is closed and freed.
xdotool windowactivate --sync "$WIN" key --clearmodifiers ctrl+q
ends_ok "Ctrl+Q"
check "the vault is free" vault_free "$V"
check "the contact file keeps only the port" [ "$(cat "$V/.qel/qel.lock.addr")" = "$PORT" ]

# A start in the saved language.
start again --vault "$V" desktop
WIN=$(main_window)
BUS=$(prop _GTK_UNIQUE_BUS_NAME)
MENU=$(prop _GTK_APP_MENU_OBJECT_PATH)
check "English at start" diff "$T/menu-en" <(menu)
kill -TERM "$QPID"
until_true 20 stopped "$QPID"
