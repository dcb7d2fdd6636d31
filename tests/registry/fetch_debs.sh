#!/usr/bin/env bash
# Fetches Debian packages with `apt-get download` into a cache folder and
# unpacks them there (`dpkg-deb -x`), for tests that read files nobody here
# made (manuals, sample workbooks) without installing their packages.
#   tests/registry/fetch_debs.sh CACHE PACKAGE...
# Prints the folder the packages are unpacked into (CACHE/root). A package
# already in the cache is not fetched again. Exits 77 with the reason on
# standard error when the registry cannot be reached (the caller skips).
set -euo pipefail
cache=$1
shift
mkdir -p "$cache/debs" "$cache/root"
for pkg in "$@"; do
  if ! compgen -G "$cache/debs/${pkg}_*.deb" >/dev/null; then
    if ! out=$(cd "$cache/debs" && apt-get download -q "$pkg" 2>&1); then
      echo "fetch_debs: apt-get download $pkg failed (registry not reachable?): $out" >&2
      exit 77
    fi
  fi
  deb=$(compgen -G "$cache/debs/${pkg}_*.deb" | head -1)
  if [ ! -f "$cache/root/.$pkg.unpacked" ]; then
    dpkg-deb -x "$deb" "$cache/root"
    touch "$cache/root/.$pkg.unpacked"
  fi
done
echo "$cache/root"
