#!/usr/bin/env bash
# The downloads of the Markdown import against servers on public-looking
# addresses, in a network namespace of their own: its loopback holds every
# address the tests use, /etc/netns/<ns>/hosts (which `ip netns exec` puts
# in place of /etc/hosts) their names, and it has no way out, so nothing is
# sent anywhere even were the outbound guard to fail. Needs root (as CI
# runs); skipped (exit 77) where a namespace cannot be made.
# Usage: import_downloads.sh path/to/qel_tests
set -u
TESTS=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null 2>&1 || skip "ip is missing (Debian package iproute2)"

NS="qel-import-$$"
ip netns add "$NS" 2>/dev/null || skip "cannot make a network namespace here"
cleanup() {
  ip netns del "$NS" 2>/dev/null
  rm -rf "/etc/netns/$NS"
}
trap cleanup EXIT

mkdir -p "/etc/netns/$NS"
cat >"/etc/netns/$NS/hosts" <<'HOSTS'
127.0.0.1     localhost
192.31.196.10  pics.test redirect.test
192.168.1.1   private.test mixed.test
192.52.193.11  mixed.test
127.0.0.1     loopback.test
192.175.48.30 full.test
HOSTS

in_ns() { ip netns exec "$NS" "$@"; }
in_ns ip link set lo up || skip "cannot enter the network namespace or bring up its loopback"
for a in 192.31.196.10 192.52.193.11 192.175.48.30 192.168.1.1; do
  in_ns ip addr add "$a/32" dev lo || skip "cannot give the namespace's loopback the address $a"
done

QEL_IMPORT_NETNS="$NS" in_ns "$TESTS" --gtest_filter='ImportDownloadTest.*'
