#!/usr/bin/env bash
# Links follow renames and moves into the files. A vault of Markdown that
# others wrote (the READMEs of installed npm packages and both sample
# vaults), with links of every kind added to it, goes through renames and
# moves of linked documents and folders. Then the server stops, the index
# (.qel/) is deleted and the vault opens again: every document has the
# same backlinks as before, read from the files alone. Every file the
# replies name as rewritten differs from before only inside link targets
# and has its old text as its first version; every other file is byte for
# byte what it was.
source "$(dirname "$0")/lib.sh"

SRC=$(realpath "$(dirname "$0")/../..")
V="$T/vault"
P="$V/personal/post"
mkdir -p "$P/npm" "$P/links"
cp -r "$SRC/sample_vault_en/personal/post" "$P/en"
cp -r "$SRC/sample_vault/personal/post" "$P/zh"
n=0
while read -r f; do
  rel=${f#"$SRC/node_modules/"}
  name=${rel%/README.md}
  name=${name//@/}
  cp "$f" "$P/npm/${name//\//-}.md"
  n=$((n + 1))
done < <(find "$SRC/node_modules" -mindepth 2 -maxdepth 3 -name README.md | sort | head -40)
[ "$n" -ge 10 ] && ok || bad "only $n READMEs in node_modules"
# The README that is renamed and moved below, and one that links to it.
TARGET=$(cd "$P/npm" && ls | head -1)
TARGET=${TARGET%.md}
LINKER=$(cd "$P/npm" && ls | sed -n 2p)

# Links added to real files: at the end of a README (as its own lines),
# and a README turned into CRLF lines with a byte-order mark.
printf '\n\nSee [[Welcome|the tour]], [the review](../en/Projects/Weekly%%20review.md#the-template), [[Writing/Markdown basics]] and [[%s]].\n' \
  "$TARGET" >>"$P/npm/$LINKER"
CRLF=$(cd "$P/npm" && ls | sed -n 3p)
{ printf '\xEF\xBB\xBF'; sed 's/$/\r/' "$P/npm/$CRLF"; printf 'More: [[personal/post/en/Getting started/Welcome]] [m](../zh/项目/藏书数据模型.md)\r\n'; } >"$T/crlf"
mv "$T/crlf" "$P/npm/$CRLF"
target_md=$(printf '%s' "$TARGET" | sed 's/ /%20/g')
cat >"$P/links/hub.md" <<EOF
# Hub

- [[Welcome]] and [[Welcome#The idea in one minute|the idea]]
- [start](../en/Getting%20started/Welcome.md) and [review](../en/Projects/Weekly%20review.md "a title")
- [[Projects/Weekly review]] · [[Writing/Formulas and diagrams]] · [[欢迎使用]] · [[项目/每周回顾]]
- [npm](../npm/$target_md.md) and [[npm/$TARGET]]

\`\`\`
[[Welcome]] in a fence is no link
\`\`\`
EOF

# wait_swept NAME: until server NAME's boot has swept the links.
wait_swept() {
  for _ in $(seq 2400); do
    grep -q 'doc-links sweep: indexed links' "$T/$1.err" 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  bad "$1: the links were not swept"
  return 1
}

# backlinks OUT: every document's backlinks, one line per document:
# its path, a tab, the sorted paths that link to it.
backlinks() {
  : >"$1"
  local rel
  while read -r rel; do
    api backlinks GET /api/doc/backlinks --get --data-urlencode "path=$rel" --data-urlencode limit=100
    [ "$STATUS" = 200 ] || bad "backlinks of $rel: status $STATUS"
    printf '%s\t%s\n' "$rel" "$(jq -r '[.docs // [] | .[].rel_path] | sort | join("|")' "$T/b")" >>"$1"
  done < <(cd "$V" && find personal/post -name '*.md' | sort)
}

start_server first --vault "$V" || { finish; exit 1; }
wait_swept first || { finish; exit 1; }
backlinks "$T/before.links"
cp -r "$V/personal" "$T/before"
[ "$(grep -c $'\t.' "$T/before.links")" -ge 20 ] && ok || bad "too few linked documents: $(grep -c $'\t.' "$T/before.links")"

: >"$T/moves"     # old path TAB new path, in order
: >"$T/rewritten" # paths as each reply named them
# step NAME ROUTE BODY MIN: a rename or move; at least MIN files rewritten.
step() {
  api "$1" POST "$2" "$3"
  want_status "$1" 200
  want_json "$1" '.links_skipped' '[]'
  want_json "$1" ".links_rewritten >= $4 and .links_rewritten == (.links_rewritten_paths | length)" 'true'
  printf '%s\t%s\n' "$(jq -r .src <<<"$3")" "$(jq -r .path "$T/b")" >>"$T/moves"
  local k
  k=$(wc -l <"$T/moves")
  jq -r --arg k "$k" '.links_rewritten_paths[] | "\($k)\t\(.)"' "$T/b" >>"$T/rewritten"
}
step "rename a document" /api/rename '{"src":"personal/post/en/Getting started/Welcome.md","new_name":"Hello"}' 5
grep -qF '[[Hello|the tour]]' "$P/npm/$LINKER" && ok || bad "the README's link did not follow the rename"
grep -qF 'More: [[personal/post/en/Getting started/Hello]] ' "$P/npm/$CRLF" && ok || bad "the CRLF README's link did not follow"
step "move a document" /api/move '{"src":"personal/post/en/Projects/Weekly review.md","dst_dir":"personal/post/en/Writing"}' 2
step "rename a folder" /api/rename '{"src":"personal/post/en/Writing","new_name":"Authoring"}' 2
step "move a folder" /api/move '{"src":"personal/post/zh/项目","dst_dir":"personal/post/zh/入门"}' 2
step "rename a README" /api/rename "{\"src\":\"personal/post/npm/$TARGET.md\",\"new_name\":\"$TARGET renamed\"}" 2
step "move the README" /api/move "{\"src\":\"personal/post/npm/$TARGET renamed.md\",\"dst_dir\":\"personal/post/links\"}" 1
grep -qF "[npm]($target_md%20renamed.md)" "$P/links/hub.md" && ok || bad "hub: $(grep npm "$P/links/hub.md")"
grep -qF '[[Welcome]] in a fence is no link' "$P/links/hub.md" && ok || bad "a link in a fence was rewritten"

# The bytes: files named as rewritten differ only inside link targets and
# keep their old text as their first version; all others are unchanged.
python3 - "$T/before" "$V" "$T/moves" "$T/rewritten" >"$T/bytes" <<'EOF' || bad "bytes: $(cat "$T/bytes")"
import gzip, json, os, re, sys
before, vault, moves_file, rewritten_file = sys.argv[1:]
moves = [l.rstrip("\n").split("\t") for l in open(moves_file, encoding="utf-8") if l.strip()]
def after_moves(p):
    for old, new in moves:
        if p == old:
            p = new
        elif p.startswith(old + "/"):
            p = new + p[len(old):]
    return p
# A path a reply named, at the end of the moves after its own.
named = set()
for line in open(rewritten_file, encoding="utf-8"):
    k, _, p = line.rstrip("\n").partition("\t")
    if p:
        for old, new in moves[int(k):]:
            p = new if p == old else new + p[len(old):] if p.startswith(old + "/") else p
        named.add(p)
# The text with every link target's bytes taken out: all that may differ.
target = re.compile(rb"(\[\[)[^\]|]+|(\]\()[^)\s]+")
def masked(b):
    return target.sub(lambda m: (m.group(1) or m.group(2)) + b"\0", b)
problems, changed = [], 0
for root, _, files in os.walk(os.path.join(before, "post")):
    for f in files:
        if f.startswith("."):
            continue  # tag sidecars and order files move with their documents
        rel = "personal/" + os.path.relpath(os.path.join(root, f), before)
        now = after_moves(rel)
        old_bytes = open(os.path.join(root, f), "rb").read()
        new_bytes = open(os.path.join(vault, now), "rb").read()
        if old_bytes == new_bytes:
            if now in named:
                problems.append(f"{now}: named as rewritten but unchanged")
            continue
        changed += 1
        if now not in named:
            problems.append(f"{now}: changed but not named as rewritten")
            continue
        if masked(old_bytes) != masked(new_bytes):
            a, b = masked(old_bytes), masked(new_bytes)
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            problems.append(f"{now}: differs outside a link target: {a[at:at + 60]!r} / {b[at:at + 60]!r}")
        hist = os.path.join(vault, ".versions", now)
        try:
            first = json.load(open(os.path.join(hist, "index.json")))["versions"][0]
            kept = gzip.open(os.path.join(hist, first["file"])).read()
        except (OSError, KeyError, IndexError, ValueError) as e:
            kept = None
        if kept != old_bytes:
            problems.append(f"{now}: its first version is not its old text")
if changed < 10:
    problems.append(f"only {changed} files changed")
print("\n".join(problems) or f"{changed} files rewritten")
sys.exit(1 if problems else 0)
EOF
grep -q 'files rewritten' "$T/bytes" && ok

# The index from the files alone: stop, delete .qel/, open again.
kill "$PID"
wait "$PID" 2>/dev/null
rm -rf "$V/.qel"
start_server second --vault "$V" || { finish; exit 1; }
wait_swept second || { finish; exit 1; }
backlinks "$T/after.links"
python3 - "$T/before.links" "$T/after.links" "$T/moves" >"$T/links.diff" <<'EOF' || bad "backlinks after the rebuild: $(head -c 2000 "$T/links.diff")"
import sys
before, after, moves_file = sys.argv[1:]
moves = [l.rstrip("\n").split("\t") for l in open(moves_file, encoding="utf-8") if l.strip()]
def after_moves(p):
    for old, new in moves:
        if p == old:
            p = new
        elif p.startswith(old + "/"):
            p = new + p[len(old):]
    return p
def read(path, mapped):
    out = {}
    for line in open(path, encoding="utf-8"):
        doc, _, srcs = line.rstrip("\n").partition("\t")
        f = after_moves if mapped else (lambda p: p)
        out[f(doc)] = sorted(f(s) for s in srcs.split("|") if s)
    return out
want, got = read(before, True), read(after, False)
bad = [f"{d}: was linked from {want.get(d)}, now from {got.get(d)}" for d in sorted(set(want) | set(got))
       if want.get(d) != got.get(d)]
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
finish
