#!/usr/bin/env bash
# The document pane's PDF export in the desktop window, under Xvfb, of a
# 20-page document with five Mermaid diagrams beside the same document
# without them: the print button's press to the save dialog (the page
# renders the document and draws its diagrams), and the dialog's answer to
# the export's reply (the shell prints); N runs of each, alternating, each
# pressed once the page is idle (the editor has drawn the document). Each
# run exports a document of its own (a comment in each diagram tells them
# apart). In the light theme the print takes the drawings the editor made;
# in a dark THEME it draws every diagram again in print colours.
#
#   bash bench/pdf_export_diagrams.sh build-release/qel [N=5] [THEME=light]
set -u
N=${2:-5}
THEME=${3:-light}
source "$(dirname "$0")/desktop_lib.sh" "$@"
mkdir -p "$QEL_CONFIG_HOME/qel"
printf 'appearance:\n  theme: %s\n' "$THEME" >"$QEL_CONFIG_HOME/qel/ui_config.yml"

V="$T/vault"
mkdir -p "$V/personal/post" "$T/out"
/usr/bin/python3 - "$V/personal/post" "$N" <<'PY'
import sys
folder, n = sys.argv[1], int(sys.argv[2])
para = "资料库里的每一篇笔记都是一个普通的 Markdown 文件，放在你自己的文件夹中，随时可以用别的编辑器打开。" * 6
flow = """flowchart LR
    A[一个念头] --> B[随手记下]
    B --> C{值得保留吗？}
    C -- 否 --> D[删除]
    C -- 是 --> E[起标题、加标签]
    E --> F[链接到相关笔记]
    F --> G[被搜索、图谱和助手找回]"""
seq = """sequenceDiagram
    participant 我
    participant 助手
    participant 仓库
    我->>助手: 书架的事我们最后怎么定的？
    助手->>仓库: 搜索"书架"和"决定"
    仓库-->>助手: 相关段落
    助手-->>我: 回答，并注明出处文档"""
for run in range(1, n + 1):
    for kind in ("diagrams", "plain"):
        parts = ["# 季度报告 %d\n" % run]
        for i in range(1, 37):
            parts.append("## 第 %d 节\n\n%s\n\n%s\n" % (i, para, para))
            if kind == "diagrams" and i % 7 == 4:
                body = flow if (i // 7) % 2 == 0 else seq
                parts.append("```mermaid\n%s\n    %%%% run %d section %d\n```\n" % (body, run, i))
        open("%s/%s-%d.md" % (folder, kind, run), "w").write("\n".join(parts))
PY

start main --vault "$V" desktop
WIN=$(main_window)
wait_line "$T/main.out" '"/api/desktop/window/state"'
painted "$WIN"
exports() { count_lines "$T/main.out" '/api/desktop/export-pdf'; }

# idle: until the window's web processes have been idle for half a second
# (the editor has shown the document and drawn its diagrams, as a reader
# would have let it).
idle() {
  /usr/bin/python3 - "$QPID" <<'PY'
import os, sys, time
def web_ticks(root):
    kids, ticks = {}, 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append((int(pid), name, int(fields[11]) + int(fields[12])))
    todo = [int(root)]
    while todo:
        for pid, name, t in kids.get(todo.pop(), []):
            todo.append(pid)
            if name.startswith("WebKitWebProces"):
                ticks += t
    return ticks
start, last, quiet = time.monotonic(), web_ticks(sys.argv[1]), 0
while time.monotonic() - start < 120:
    time.sleep(0.1)
    now = web_ticks(sys.argv[1])
    quiet = quiet + 1 if now - last <= 1 else 0
    last = now
    if quiet >= 5:
        sys.exit(0)
sys.exit(1)
PY
}

# export NAME: prints "PAGE PRINT" (ms) for the document NAME.
export_one() {
  local before at t0 t1 t2 t3 D
  before=$(exports)
  geometry "$WIN"
  quick_open "$WIN" "$1" "personal%2Fpost%2F$1.md" || { echo "$1 did not open" >&2; exit 1; }
  at=$(print_button "$WIN") || { echo "no print button" >&2; exit 1; }
  idle || { echo "the page never went idle" >&2; exit 1; }
  t0=$(now_ms)
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1 mousemove $((X + W / 2)) $((Y + H - 20))
  D=$(find_window '^(导出 PDF|Export PDF)$')
  t1=$(now_ms)
  xdotool windowactivate --sync "$D" key --clearmodifiers ctrl+a
  xdotool type --delay 1 "$T/out/$1.pdf"
  t2=$(now_ms)
  xdotool key --clearmodifiers Return
  exported() { [ "$(exports)" -gt "$before" ]; }
  until_true 180 exported || { echo "$1 was not exported" >&2; exit 1; }
  t3=$(now_ms)
  [ -s "$T/out/$1.pdf" ] || { echo "$1: no PDF" >&2; exit 1; }
  echo "$((t1 - t0)) $((t3 - t2))"
}

declare -A page print total
for kind in plain diagrams; do page[$kind]=""; print[$kind]=""; total[$kind]=""; done
for i in $(seq 1 "$N"); do
  for kind in plain diagrams; do
    read -r p q < <(export_one "$kind-$i")
    page[$kind]+="$p "
    print[$kind]+="$q "
    total[$kind]+="$((p + q)) "
  done
done
med() { printf '%s\n' $1 | median; }
pages=$(pdfinfo "$T/out/diagrams-1.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
ppages=$(pdfinfo "$T/out/plain-1.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
echo "PDF export from the print button ($THEME theme), a Chinese document of $ppages pages, and with five diagrams ($pages pages), $N runs (ms):"
for kind in plain diagrams; do
  printf '  %-9s press to dialog median %5s  dialog to reply median %5s  both median %5s  (all: %s)\n' "$kind" \
    "$(med "${page[$kind]}")" "$(med "${print[$kind]}")" "$(med "${total[$kind]}")" "${total[$kind]}"
done
awk -v a="$(med "${total[diagrams]}")" -v b="$(med "${total[plain]}")" 'BEGIN { printf "  with diagrams / without: %.2f\n", a / b }'
