#!/usr/bin/env bash
# What each sample vault holds once laid down and opened: every file of its
# source folder, and one of each kind of thing a vault keeps (the table
# below), each of them read back by the routes that show it.
source "$(dirname "$0")/lib.sh"

SRC=$(realpath "$(dirname "$0")/../..")
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }

# path pattern (find -path, below the vault) | what it stands for
REQUIRED=(
  "./README.md|the README at the top"
  "./.qel/qel.db|the database, made when the vault opens"
  "./.qel/excalidraw-library.json|the whiteboard shape library"
  "./personal/post/*/*.md|documents in topic folders"
  "./personal/attachments/[0-9][0-9][0-9][0-9]/*.png|pictures under a year folder"
  "./personal/chat/*.chat.json|a conversation with the assistant"
  "./personal/mindmap/*.smm.json|a mind map"
  "./personal/sheet/*.sheet.json|a sheet"
  "./personal/sticky/*.md|sticky cards"
  "./personal/whiteboard/*.excalidraw.json|a whiteboard"
  "./system/.state/favorites.json|the favourites"
)

check_sample() {
  local locale=$1 src=$2 root=$3 title=$4
  api "open $locale" POST /api/setup/sample "{\"locale\":\"$locale\"}"
  want_json "open $locale" '[.vault, .opened]' "[\"$root\",true]"
  # Every file of the source folder is there.
  local missing
  missing=$(cd "$src" && find . -type f | while read -r f; do [ -f "$root/$f" ] || echo "$f"; done)
  [ -z "$missing" ] && ok || bad "$locale: not laid down: $missing"
  local row pattern what
  for row in "${REQUIRED[@]}"; do
    pattern=${row%%|*} what=${row#*|}
    [ -n "$(cd "$root" && find . -path "$pattern" -type f -size +0 | head -1)" ] && ok || bad "$locale: no $what ($pattern)"
  done
  # The conversation is listed once the opening vault has read its folder,
  # and opens with its replies and their steps.
  conversation_listed() {
    api "sessions $locale" GET /api/chat/sessions
    jq -e --arg t "$title" '[.conversations[] | select(.title == $t)] | length == 1' "$T/b" >/dev/null
  }
  wait_for 120 conversation_listed && ok || bad "$locale: the sample conversation is not listed: $(head -c 300 "$T/b")"
  local id
  id=$(jq -r --arg t "$title" '.conversations[] | select(.title == $t) | .id' "$T/b")
  api "session $locale" GET "/api/chat/session?id=$id"
  want_json "session $locale" '[.messages[].role]' '["user","assistant","user","assistant"]'
  want_json "session $locale" '[.messages[] | select(.role == "assistant") | .tool_events[].kind] | index("doc_read") != null' 'true'
  # The documents a reply read are documents of the vault.
  local read
  for read in $(jq -r '.messages[].tool_events // [] | .[] | select(.kind == "doc_read") | .path | @base64' "$T/b"); do
    read=$(echo "$read" | base64 -d)
    [ -f "$root/$read" ] && ok || bad "$locale: the conversation read $read, which the vault lacks"
  done
  # The shape library, with named shapes of the library's own form.
  api "library $locale" GET /api/whiteboard/library
  want_status "library $locale" 200
  want_json "library $locale" '[.type, .version, .qelBuiltinVersion, (.libraryItems | length >= 3)]' '["excalidrawlib",2,2,true]'
  jq -e '.libraryItems | all(.id and (.name | length > 0) and .status and .created and (.elements | length > 0))' "$T/b" >/dev/null &&
    ok || bad "$locale: a library item lacks a member"
}

check_sample en-US "$SRC/sample_vault_en" "$QEL_CONFIG_HOME/qel/sample_vault_en" "What is left in the home library project"
check_sample zh-CN "$SRC/sample_vault" "$QEL_CONFIG_HOME/qel/sample_vault" "家庭藏书整理还剩哪些事"

finish
