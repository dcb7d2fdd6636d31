#!/usr/bin/env bash
# The UI preferences routes against the real executable: partial updates
# split over the two files, strict binding, the interface language and the
# language of error replies.
source "$(dirname "$0")/lib.sh"

GLOBAL="$QEL_CONFIG_HOME/qel/ui_config.yml"
VAULT_FILE="$T/va/.qel/ui_config.yml"
mkdir -p "$T/va"
start_server main --vault "$T/va" || { finish; exit 1; }
MAIN_BASE=$BASE MAIN_TOKEN=$TOKEN MAIN_PID=$PID

# The language saved with no vault open and no global file (a second
# process with its own configuration folder, whose vault is held by main).
QEL_CONFIG_HOME="$T/config2" start_server novault --vault "$T/va" || { finish; exit 1; }
api locale-novault POST /api/setup/locale '{"locale":"en-US"}'
want_status locale-novault 200
want_json locale-novault . '{"locale":"en-US"}'
want_file locale-novault-file "$T/config2/qel/ui_config.yml" "locale: en-US"
grep -q 'theme:' "$T/config2/qel/ui_config.yml" && bad "locale-novault: appearance not empty" || ok
want_file locale-novault-log "$T/novault.err" "[locale] preference saved (from=, to=en-US)"
kill -INT "$PID"; wait "$PID" 2>/dev/null
BASE=$MAIN_BASE TOKEN=$MAIN_TOKEN

api get-empty GET /api/config/ui
want_status get-empty 200
want_header get-empty "Content-Type: application/json; charset=utf-8"
want_json get-empty '[.locale, .graph.semantic, .graph.max_nodes]' '["","auto",500]'

# A partial update of global sections: appearance replaced, panes merged.
api appearance POST /api/config/ui '{"appearance":{"theme":"nope","font":"wenkai","toc":"on"},"panes":{"sidebar":100,"raw_split":95,"ai":500}}'
want_status appearance 200
want_json appearance '[.appearance.theme, .appearance.font, .appearance.toc, .panes.sidebar, .panes.raw_split, .panes.ai]' '["","wenkai","on",180,80,500]'
api appearance-2 POST /api/config/ui '{"appearance":{"font":"kuaile"},"panes":{"ai":0,"toc":600}}'
want_json appearance-2 '[.appearance.font, .appearance.toc, .panes.sidebar, .panes.ai, .panes.toc]' '["kuaile","",180,500,520]'
want_file global-file "$GLOBAL" "font: kuaile"
[ -e "$VAULT_FILE" ] && bad "a global update wrote the vault file" || ok

# Vault sections go to the vault file.
api vault-part POST /api/config/ui '{"graph":{"days":3,"semantic":"0.95","merge":"off","max_nodes":5000},"doc_folds":{"path":"notes/a.md","folded":[3,3,250,-1,5]}}'
want_status vault-part 200
want_json vault-part '[.graph.days, .graph.semantic, .graph.merge, .graph.max_nodes, .doc_view["notes/a.md"].folded]' '[0,"auto","off",0,[3,5]]'
want_json vault-part .appearance.font '"kuaile"'
want_file vault-file "$VAULT_FILE" "notes/a.md"
grep -q 'notes/a.md' "$GLOBAL" && bad "a vault update wrote the global file" || ok

# Strict binding: the wrong shape is 400 "Invalid request", in the
# request's language, and nothing is saved.
for body in 'not json' '[]' '{"panes":{"sidebar":200.5}}' '{"panes":{"sidebar":"200"}}' '{"appearance":"dark"}' '{"locale":5}' '{"doc_folds":{"path":"a.md","folded":["1"]}}'; do
  api "bind $body" POST /api/config/ui "$body"
  want_status "bind $body" 400
  want_json "bind $body" . '{"error":"参数错误"}'
done
api bind-en POST /api/config/ui '{"panes":{"sidebar":true}}' -H 'Accept-Language: en-US,en;q=0.8'
want_status bind-en 400
want_json bind-en . '{"error":"Invalid request"}'

# A language other than zh-CN / en-US refuses the whole update.
api bad-locale POST /api/config/ui '{"locale":"en","panes":{"sidebar":300},"graph":{"days":30}}'
want_status bad-locale 400
want_json bad-locale . '{"error":"Unsupported locale"}'
api setup-bad-locale POST /api/setup/locale '{"locale":"zh"}'
want_status setup-bad-locale 400
want_json setup-bad-locale . '{"error":"Unsupported locale"}'
api after-bad GET /api/config/ui
want_json after-bad '[.locale, .panes.sidebar, .graph.days]' '["",180,0]'

# A chat link whose document is gone is left out of the reply, not the file.
echo "# here" >"$T/va/here.md"
api chat-gone POST /api/config/ui '{"chat":{"doc":"gone.md","open":true}}'
want_status chat-gone 200
api chat-gone-get GET /api/config/ui
want_json chat-gone-get '[.chat.doc, .chat.open]' '["",true]'
want_file chat-gone-file "$VAULT_FILE" "gone.md"
want_file chat-gone-log "$T/main.err" "[uiconfig] dropping linked doc missing from this vault: gone.md"
api chat-here POST /api/config/ui '{"chat":{"doc":"here.md"}}'
api chat-here-get GET /api/config/ui
want_json chat-here-get .chat.doc '"here.md"'

# Saving the language: later errors come back in it without Accept-Language.
api locale POST /api/setup/locale '{"locale":"en-US"}'
want_status locale 200
want_json locale . '{"locale":"en-US"}'
want_file locale-log "$T/main.err" "[locale] preference saved (from=, to=en-US)"
api locale-get GET /api/config/ui
want_json locale-get '[.locale, .appearance.font]' '["en-US","kuaile"]'
api english-error POST /api/config/ui 'x'
want_json english-error . '{"error":"Invalid request"}'
api locale-ui POST /api/config/ui '{"locale":"zh-CN"}'
want_json locale-ui .locale '"zh-CN"'
api chinese-error POST /api/config/ui 'x' -H 'Accept-Language: en-US'
want_json chinese-error . '{"error":"参数错误"}'

kill -INT "$MAIN_PID"; wait "$MAIN_PID" 2>/dev/null
finish
