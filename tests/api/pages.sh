#!/usr/bin/env bash
# The pages, /static and /attachments, against the real executable.
source "$(dirname "$0")/lib.sh"

VAULT="$T/notes<b>"
ATT="$VAULT/personal/attachments"
mkdir -p "$ATT/2026" "$ATT/files"
printf '\x89PNG\r\n\x1a\n0123456789abcdef' >"$ATT/2026/photo.png"
printf 'chinese name' >"$ATT/2026/图片.png"
printf '%%PDF-1.4 report' >"$ATT/files/report.pdf"
printf 'secret' >"$T/secret.txt"
ln -s "$T/secret.txt" "$ATT/2026/escape.png"

start_server main --vault "$VAULT" || { finish; exit 1; }
C=(-H "Cookie: qel_token=$TOKEN")

# The index page: the vault's name escaped, its token, the product title.
want_token=$(printf '%s' "$VAULT" | sha256sum | cut -c1-16)
req index "${C[@]}" -H 'Accept-Language: en-US' "$BASE/"
want_status index 200
want_header index "Content-Type: text/html; charset=utf-8"
want_body index '<html lang="en-US" class="starting">'
want_body index 'title="notes&lt;b&gt;"'
want_body index 'window.QEL_VAULT_NAME = "notes\u003cb\u003e";'
want_body index "window.QEL_VAULT_TOKEN = \"$want_token\";"
want_body index 'window.QEL_LOCALE_EXPLICIT = false;'
want_body index 'id="viewMindmap"'
grep -qF '<b>' "$T/b" && bad "index: vault name unescaped" || ok

req settings "${C[@]}" "$BASE/settings"
want_status settings 200
want_body settings 'window.QEL_VERSION = '

# /static: the type of the extension, HEAD with the length and no body.
req static "${C[@]}" "$BASE/static/templates/settings.html"
want_status static 200
want_header static "Content-Type: text/html; charset=utf-8"
want_header static "Accept-Ranges: bytes"
size=$(stat -c %s "$T/b")
req static-head "${C[@]}" -I "$BASE/static/templates/settings.html"
want_status static-head 200
want_header static-head "Content-Length: $size"
# With -I curl writes the headers as the output too: nothing else came.
cmp -s "$T/b" "$T/h" && ok || bad "static-head: a body came"
req static-missing "${C[@]}" "$BASE/static/css/none.css"
want_status static-missing 404
req static-dir "${C[@]}" "$BASE/static/templates"
want_status static-dir 301
want_header static-dir "Location: templates/"

# /attachments: an image inline and sandboxed.
req image "${C[@]}" "$BASE/attachments/2026/photo.png"
want_status image 200
want_header image "Content-Type: image/png"
want_header image "Content-Security-Policy: sandbox"
want_header image "X-Content-Type-Options: nosniff"
no_header image "Content-Disposition"
cmp -s "$T/b" "$ATT/2026/photo.png" && ok || bad "image: body differs"

req range "${C[@]}" -H 'Range: bytes=8-11' "$BASE/attachments/2026/photo.png"
want_status range 206
want_header range "Content-Range: bytes 8-11/24"
[ "$(cat "$T/b")" = "0123" ] && ok || bad "range: body $(cat "$T/b")"
req range-past "${C[@]}" -H 'Range: bytes=100-' "$BASE/attachments/2026/photo.png"
want_status range-past 416
want_header range-past "Content-Range: bytes \*/24"

req chinese "${C[@]}" "$BASE/attachments/2026/%E5%9B%BE%E7%89%87.png"
want_status chinese 200
want_body chinese "chinese name"

req download "${C[@]}" "$BASE/attachments/files/report.pdf"
want_status download 200
want_header download "Content-Disposition: attachment"
want_header download "Content-Type: application/pdf"

# Names that leave the folder or are not plain names: 404, still sandboxed.
for path in 2026/escape.png 2026/none.png 2026%5Cphoto.png C:/2026/photo.png 2026/nul.png; do
  req "refused $path" "${C[@]}" --path-as-is "$BASE/attachments/$path"
  want_status "refused $path" 404
  want_header "refused $path" "Content-Security-Policy: sandbox"
done
req dotdot "${C[@]}" --path-as-is "$BASE/attachments/../../secret.txt"
want_status dotdot 404

kill -INT "$PID"; wait "$PID" 2>/dev/null
finish
