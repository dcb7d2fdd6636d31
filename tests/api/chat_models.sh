#!/usr/bin/env bash
# The chat panel's model picker against the real executable: the list
# follows ai_config.yml as it stands at each request, keys leave only as a
# fingerprint masked as the configuration view masks it.
source "$(dirname "$0")/lib.sh"

mkdir -p "$T/va" "$QEL_CONFIG_HOME/qel"
CFG="$QEL_CONFIG_HOME/qel/ai_config.yml"
start_server main --vault "$T/va" || { finish; exit 1; }

# No configuration: nothing to pick.
api empty GET /api/chat/models
want_status empty 200
want_header empty "Content-Type: application/json; charset=utf-8"
want_json empty . '{"models":[]}'

# DeepSeek with its reasoning model: both preset models, tagged.
printf 'api_base: https://api.deepseek.com/v1\napi_key: sk-secret-0123456789\nmodel: deepseek-v4-pro\n' >"$CFG"
api deepseek GET /api/chat/models
want_status deepseek 200
want_json deepseek '[.models[] | .id]' '["deepseek-v4-pro","deepseek-flash"]'
want_json deepseek '.models[0]' '{"id":"deepseek-v4-pro","label":"deepseek-v4-pro（深度推理）","thinking":true,"platform":"DeepSeek","domain":"preset:deepseek","key_fp":"****"}'
want_json deepseek '.models[1].label' '"deepseek-flash（看图）"'
grep -qF 'sk-secret-0123456789' "$T/b" && bad "deepseek: the key left in the clear" || ok

# A custom endpoint is named by its host; a key of 24 bytes or more keeps
# its first and last four, as in the configuration view.
printf 'api_base: http://127.0.0.1:9/v1\napi_key: sk-local-0123456789abcdXYZ\nmodel: llama3\n' >"$CFG"
api custom GET /api/chat/models
want_json custom '.models' '[{"id":"llama3","label":"llama3","thinking":false,"platform":"127.0.0.1:9","domain":"http://127.0.0.1:9/v1","key_fp":"sk-l****dXYZ"}]'
api custom-view GET /api/config/ai
want_json custom-view '.keys[0].masked' '"sk-l****dXYZ"'

# A configuration that cannot be read: the catalogue's text in the
# request's language, no path of the server.
rm -f "$CFG" && mkdir "$CFG"
api unreadable GET /api/chat/models
want_status unreadable 500
want_json unreadable . '{"error":"读取模型配置失败"}'
api unreadable-en GET /api/chat/models -H 'Accept-Language: en-US'
want_status unreadable-en 500
want_json unreadable-en . '{"error":"Failed to read model configuration"}'
rmdir "$CFG"

finish
