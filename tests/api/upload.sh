#!/usr/bin/env bash
# The two upload routes against the real executable: images stored by their
# sniffed type under personal/attachments/<year>/, other files by their
# allowed extension under personal/attachments/files/<year>/, readable
# unique names, and each refusal with its message, the size caps included.
source "$(dirname "$0")/lib.sh"

V="$T/vault"
mkdir -p "$V"
start_server main --vault "$V" || { finish; exit 1; }
EN=(-H 'Accept-Language: en-US')
Y=$(date +%Y)
IMG="$V/personal/attachments/$Y"
FILES="$V/personal/attachments/files/$Y"

printf '\x89PNG\r\n\x1a\n0000IHDR' >"$T/png"
printf '\xff\xd8\xff\xe0JFIF' >"$T/jpg"
echo 'just text' >"$T/txt"
: >"$T/empty"

upload() { # NAME ROUTE FILE FILENAME [CURL-ARGS...]
  local name=$1 route=$2 file=$3 fname=$4
  shift 4
  api "$name" POST "$route" -F "file=@$file;filename=$fname" "$@"
}

upload jpeg /api/upload "$T/jpg" photo.jpeg
want_status jpeg 200
want_json jpeg .url "\"/attachments/$Y/photo.jpg\""
cmp -s "$T/jpg" "$IMG/photo.jpg" && ok || bad "jpeg: stored bytes differ"
upload type-wins /api/upload "$T/png" scan.jpg
want_json type-wins .url "\"/attachments/$Y/scan.png\""
upload again /api/upload "$T/png" scan.png
want_json again .url "\"/attachments/$Y/scan-1.png\""
upload pasted /api/upload "$T/png" pasted.png
grep -Eq "\"/attachments/$Y/pasted-[0-9]{8}-[0-9]{6}\\.png\"" "$T/b" && ok || bad "pasted: $(cat "$T/b")"
upload generic /api/upload "$T/png" image.png
grep -Eq "\"/attachments/$Y/pasted-[0-9]{8}-[0-9]{6}(-1)?\\.png\"" "$T/b" && ok || bad "generic: $(cat "$T/b")"
api served GET "/attachments/$Y/scan.png"
want_status served 200

upload not-image /api/upload "$T/txt" notes.png "${EN[@]}"
want_status not-image 400
want_json not-image .error '"Unsupported file type, only png/jpg/gif/webp/bmp pictures allowed"'
upload empty-image /api/upload "$T/empty" a.png
want_status empty-image 400
want_json empty-image .error '"文件大小非法（上限 10MB）"'
api no-field POST /api/upload -F "other=@$T/png;filename=a.png" "${EN[@]}"
want_status no-field 400
want_json no-field .error '"No file received, or the file is too large"'

upload pdf /api/upload/file "$T/txt" Report.PDF
want_status pdf 200
want_json pdf '[.url, .name]' "[\"/attachments/files/$Y/Report.pdf\",\"Report.pdf\"]"
[ -f "$FILES/Report.pdf" ] && ok || bad "pdf: not stored"
upload tgz /api/upload/file "$T/txt" backup.tar.gz
want_json tgz .name '"backuptar.gz"'
upload pdf-again /api/upload/file "$T/txt" Report.pdf
want_json pdf-again .name '"Report-1.pdf"'
upload exe /api/upload/file "$T/txt" report.exe "${EN[@]}"
want_status exe 400
want_json exe .error '"Unsupported attachment type"'
upload empty-file /api/upload/file "$T/empty" a.pdf "${EN[@]}"
want_json empty-file .error '"File size invalid (limit 50MB)"'
api files-served GET "/attachments/files/$Y/Report.pdf"
want_header files-served "Content-Disposition: attachment"

# The caps: an image of exactly 10 MiB is taken, one byte more is refused
# by its size while the form still fits the body cap, and a form over the
# cap is refused by its size too, naming the limit, without being read.
{ printf '\x89PNG\r\n\x1a\n'; head -c $((10 * 1024 * 1024 - 8)) /dev/zero; } >"$T/max.png"
{ cat "$T/max.png"; printf 'x'; } >"$T/over.png"
upload at-cap /api/upload "$T/max.png" big.png
want_status at-cap 200
upload one-over /api/upload "$T/over.png" big.png "${EN[@]}"
want_status one-over 400
want_json one-over .error '"File size invalid (limit 10MB)"'
{ cat "$T/over.png"; head -c 2048 /dev/zero; } >"$T/huge.png"
upload body-cap /api/upload "$T/huge.png" huge.png "${EN[@]}"
want_status body-cap 400
want_json body-cap .error '"File size invalid (limit 10MB)"'
[ ! -e "$IMG/huge.png" ] && ok || bad "body-cap: stored"
head -c $((50 * 1024 * 1024 + 1)) /dev/zero >"$T/over.zip"
upload file-over /api/upload/file "$T/over.zip" over.zip "${EN[@]}"
want_status file-over 400
want_json file-over .error '"File size invalid (limit 50MB)"'
head -c $((52 * 1024 * 1024)) /dev/zero >"$T/huge.zip"
upload file-body-cap /api/upload/file "$T/huge.zip" huge.zip "${EN[@]}"
want_status file-body-cap 400
want_json file-body-cap .error '"File size invalid (limit 50MB)"'
upload file-body-cap-zh /api/upload/file "$T/huge.zip" huge.zip
want_json file-body-cap-zh .error '"文件大小非法（上限 50MB）"'

# The vault guard holds for uploads too.
req stale -H "Cookie: qel_token=$TOKEN" -H 'X-QEL-Vault: other' -F "file=@$T/png;filename=a.png" "$BASE/api/upload"
want_status stale 409

finish
