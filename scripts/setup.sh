#!/usr/bin/env bash
# Idempotent set-up: installs the Debian packages the build and the tests need
# (only when something is missing) and the front-end packages from the lock file.
# Node.js builds the front end's vendor tree (node 18, Debian 12's own, is
# enough); Chromium and the CJK fonts serve the browser tests; Xvfb, openbox,
# xdotool and GDK's Python binding the desktop tests.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libsqlitecpp-dev libsqlite3-dev
  libssl-dev zlib1g-dev libre2-dev libicu-dev libcurl4-openssl-dev
  libstb-dev libwebp-dev libjpeg62-turbo-dev  # picture decoding, scaling and JPEG encoding
  libkainjow-mustache-dev
  libzip-dev libexpat1-dev  # the archive and XML readers of the office imports
  libqpdf-dev poppler-utils  # the PDF import's processor; pdftotext beside the reader's bench
  libfreexl-dev  # the .xls reader of the spreadsheet import
  libsecret-1-dev gnome-keyring libsecret-tools dbus-bin dbus-daemon
  python3-jieba  # data of the word segmenter, converted at build time
  hyperfine wrk curl procps jq sqlite3
  imagemagick  # the picture bench's comparison
  iproute2  # the network namespace of the download tests
  chromium fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev  # the desktop window's module
  librsvg2-bin  # scripts/make_icons.sh
  xvfb openbox xdotool x11-utils python3-gi gir1.2-gtk-3.0 inotify-tools python3-cryptography  # the desktop tests
  poppler-utils  # the PDF export test reads its file back (pdftotext, pdfinfo)
)
# A node from elsewhere (NodeSource, nvm) is used as it is; the Debian
# packages only where there is none.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
