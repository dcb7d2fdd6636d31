#!/usr/bin/env bash
# Idempotent set-up: installs the Debian packages a purpose needs (only when
# something is missing) and the front-end packages from the lock file.
#   scripts/setup.sh run     build and serve (`make run`)
#   scripts/setup.sh test    run, and everything the tests use (`make test`)
#   scripts/setup.sh bench   run, and everything the benchmarks use (`make bench`)
# Several purposes may be given; none means all three.
# Node.js builds the front end's vendor tree (node 18, Debian 12's own, is
# enough), so every purpose needs it and the npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building the executable (the optimised build of `make run` and every
# other) and serving: no test framework, browser or display.
RUN=(
  build-essential cmake ninja-build pkg-config ccache mold
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libsqlitecpp-dev libsqlite3-dev
  libssl-dev zlib1g-dev libre2-dev libicu-dev libcurl4-openssl-dev
  libstb-dev libwebp-dev libjpeg62-turbo-dev  # picture decoding, scaling and JPEG encoding
  libkainjow-mustache-dev
  libzip-dev libexpat1-dev  # the archive and XML readers of the office imports
  libqpdf-dev  # the PDF import's processor
  libsecret-1-dev  # sealing through the Secret Service (loaded when first used)
  python3-jieba  # data of the word segmenter, converted at build time
  poppler-data  # Adobe's CMaps of the CJK collections, packed into the PDF reader at build time
)
# The desktop window's module: optional to the build, which leaves it out
# with a warning where these are missing (CMakeLists.txt).
DESKTOP=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev)
# A window under Xvfb: the desktop tests and the desktop benchmark.
DISPLAY_TOOLS=(xvfb openbox xdotool x11-utils python3-gi gir1.2-gtk-3.0)
# Headless Chromium and the CJK fonts: the browser tests and the page's benchmarks.
BROWSER=(chromium fonts-noto-cjk)
TEST=(
  libgtest-dev libgmock-dev
  curl procps jq sqlite3
  git  # the git-tracked vault of the browser test git-clean
  gnome-keyring libsecret-tools dbus-bin dbus-daemon  # the keyring test's private Secret Service
  iproute2  # the network namespace of the download tests
  "${BROWSER[@]}" "${DESKTOP[@]}" "${DISPLAY_TOOLS[@]}"
  inotify-tools python3-cryptography  # the desktop tests
  poppler-utils  # the PDF export test reads its file back (pdftotext, pdfinfo)
  pandoc  # the Word import's words beside pandoc's (tests/api/import_word_real.sh)
  librsvg2-bin  # scripts/make_icons.sh
  python3-xlrd python3-openpyxl  # the trusted readers the spreadsheet import's cells are checked against
)
BENCH=(
  libbenchmark-dev hyperfine wrk curl jq
  imagemagick  # the picture bench's comparison
  poppler-utils  # pdftotext beside the PDF reader's bench
  pandoc  # the Word reader's comparison (bench/docx.sh)
  python3-openpyxl xlsx2csv python3-xlrd  # the spreadsheet import's benches (bench/excel_import.sh, bench/xls_import.sh)
  ripgrep  # rg beside the text search (bench/big_search_bench)
  sqlite3  # `sqlite3 -version` beside the start-up (bench/startup.sh)
  "${BROWSER[@]}" "${DESKTOP[@]}" "${DISPLAY_TOOLS[@]}"
)

purposes=("$@")
[ "${#purposes[@]}" -gt 0 ] || purposes=(run test bench)
PACKAGES=("${RUN[@]}")
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    run) ;;
    test) PACKAGES+=("${TEST[@]}") ;;
    bench) PACKAGES+=("${BENCH[@]}") ;;
    *) echo "setup: unknown purpose '$purpose' (run, test or bench)" >&2; exit 2 ;;
  esac
done
# A node from elsewhere (NodeSource, nvm) is used as it is; the Debian
# packages only where there is none.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in $(printf '%s\n' "${PACKAGES[@]}" | sort -u); do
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
