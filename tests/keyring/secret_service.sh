#!/usr/bin/env bash
# The sealing tests against a real Secret Service: a private session bus
# (dbus-run-session), gnome-keyring unlocked with a password on its standard
# input, and a home folder of its own, so no real keyring is touched.
# Usage: secret_service.sh path/to/qel_tests
set -u
TESTS=$(realpath "$1")
if [ -z "${QEL_KEYRING_SESSION:-}" ]; then
  export QEL_KEYRING_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

T=$(mktemp -d)
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run" XDG_CONFIG_HOME="$T/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
printf 'keyring-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$T/daemon.out" 2>&1 &
DAEMON=$!
cleanup() { kill "$DAEMON" 2>/dev/null; wait "$DAEMON" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 600); do has_owner && break; sleep 0.05; done  # up to 30 s and more
if ! has_owner; then
  echo "FAIL gnome-keyring did not take org.freedesktop.secrets"; sed 's/^/  | /' "$T/daemon.out"
  exit 1
fi

fails=0
QEL_REQUIRE_SECRET_SERVICE=1 "$TESTS" --gtest_filter='LocalSecretKeyringTest.*' || fails=$((fails + 1))
# The key is an item with the service name and an account of 64 hex digits.
if secret-tool search --all service orvel-razo.local-secrets.v2 2>&1 | grep -Eq 'attribute.account = [0-9a-f]{64}$'; then
  :
else
  echo "FAIL no sealing key item in the keyring"; secret-tool search --all service orvel-razo.local-secrets.v2
  fails=$((fails + 1))
fi
[ "$fails" -eq 0 ]
