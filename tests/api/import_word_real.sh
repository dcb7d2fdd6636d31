#!/usr/bin/env bash
# Word files that other programs made, through the Word route against the
# real executable, beside Debian's pandoc: the test documents of npm's
# mammoth (node_modules, footnotes, endnotes, comments, text boxes, tables
# among them) and the LibreOffice and python-docx files of tests/fixtures.
# Every word pandoc reads from a file is in the imported document (footnotes
# and endnotes as Markdown footnotes, whose references and definitions
# pair up); what the import leaves out is named in the reply's failures in
# the request's language; the one empty document is refused as empty.
source "$(dirname "$0")/lib.sh"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MAMMOTH="$ROOT/node_modules/mammoth/test/test-data"
command -v pandoc >/dev/null || { bad "pandoc is missing (scripts/setup.sh test)"; finish; exit 1; }
[ -d "$MAMMOTH" ] || { bad "node_modules/mammoth is missing (npm ci)"; finish; exit 1; }

V="$T/vault"
mkdir -p "$V/personal/post/real"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')

# words PANDOC_TEXT MARKDOWN: the words of pandoc's plain text that the
# Markdown lacks (link targets, picture references and the footnote
# syntax are not words of the text), one a line; and a line "notes: ..."
# when a footnote reference and its definition do not pair up.
words() {
  python3 - "$1" "$2" <<'PY'
import re, sys
theirs = open(sys.argv[1], encoding='utf-8').read()
ours = open(sys.argv[2], encoding='utf-8').read()
# pandoc's own marks of notes ([1]) and pictures ([image]) are no text.
theirs = re.sub(r'\[\d+\]|\[image\]', ' ', theirs)
refs = re.findall(r'\[\^(\d+)\](?!:)', ours)
defs = re.findall(r'^\[\^(\d+)\]:', ours, re.M)
if sorted(set(refs)) != sorted(defs) or defs != sorted(defs, key=int):
    print('notes: references', refs, 'definitions', defs)
ours = re.sub(r'\]\([^)]*\)', ']', ours)
ours = re.sub(r'<[^>]+>|\[\^\d+\]:?', ' ', ours)
# A Han character is a word of its own: formatting may split a run of them.
word = re.compile(r'[\u3400-\u9fff\uf900-\ufaff]|[^\W\u3400-\u9fff\uf900-\ufaff]+')
have = set(word.findall(ours.replace('\\', '')))
for w in word.findall(theirs):
    if w not in have:
        print(w)
PY
}

# want_reply NAME JQ-FILTER EXPECTED: want_json on the reply kept for NAME.
want_reply() { cp "$T/$1.reply" "$T/b" && want_json "$@"; }

checked=0
for file in "$MAMMOTH"/*.docx "$ROOT"/tests/fixtures/word/*.docx; do
  name=$(basename "$file" .docx)
  api "$name" POST /api/import/word -F "file=@$file;filename=$name.docx" -F "dst_dir=personal/post/real" "${EN[@]}"
  if [ "$name" = empty ]; then
    want_status "$name" 400
    want_json "$name" .error '"Import failed: No content found (the document may be empty)"'
    continue
  fi
  want_status "$name" 200
  [ "$STATUS" = 200 ] || continue
  cp "$T/b" "$T/$name.reply"
  # pandoc reads no strict Open XML: mammoth's own reading of its one file.
  if [ "$name" = strict-format ]; then
    want_file "$name" "$V/personal/post/real/$name.md" 'Test'
    continue
  fi
  pandoc -f docx -t plain --wrap=none "$file" -o "$T/$name.txt" 2>/dev/null || { bad "$name: pandoc failed"; continue; }
  missing=$(words "$T/$name.txt" "$V/$(jq -r .doc_path "$T/$name.reply")")
  [ -z "$missing" ] && ok || { bad "$name: missing against pandoc: $(echo $missing | head -c 300)"; }
  checked=$((checked + 1))
done
[ "$checked" -ge 17 ] && ok || bad "only $checked files compared"

# The notes as the page's Markdown has them.
want_file footnotes "$V/personal/post/real/footnotes.md" '[^1]: A tachyon walks into a bar.'
want_file footnotes "$V/personal/post/real/footnotes.md" 'Ouch[^1].[^2]'
want_file endnotes "$V/personal/post/real/endnotes.md" '[^2]: '
want_file footnote-hyperlink "$V/personal/post/real/footnote-hyperlink.md" '](http://www.example.com)'
want_reply footnotes '.failures' 'null'
# What is left out, named in the request's language.
want_reply comments '.failures' '[{"url":"word/comments.xml","reason":"2 comment(s) not imported"}]'
want_reply external-picture '.failures' '[{"url":"tiny-picture.png","reason":"The external picture reference cannot be read"}]'
api comments-zh POST /api/import/word -F "file=@$MAMMOTH/comments.docx;filename=comments-zh.docx" \
  -F "dst_dir=personal/post/real"
want_json comments-zh '[.failures[] | .reason]' '["2 条批注未导入"]'

finish
