#!/usr/bin/env bash
# Runs a test program on a private D-Bus session bus of its own, with an
# unlocked gnome-keyring (the desktop's Secret Service) on it, or with
# nothing on it. The bus knows no services to start, so nothing else answers.
# Every process it starts is ended by PID; the temporary folder is removed.
#
# usage: with_session_bus.sh keyring|bare <program> [arguments...]
set -euo pipefail
source "$(dirname "$0")/../test_support/session_bus.sh"

mode=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-bus.XXXXXX")
bus_pid=
keyring_pid=

cleanup() {
    set +e
    [[ -n $keyring_pid ]] && kill "$keyring_pid" 2>/dev/null && wait "$keyring_pid" 2>/dev/null
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

mkdir -p "$work/home" "$work/data" "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
start_session_bus "$work" || { echo "the session bus did not start" >&2; exit 1; }
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
unset DISPLAY WAYLAND_DISPLAY

if [[ $mode == keyring ]]; then
    # --unlock reads the password from its input and makes the login
    # keyring, the default collection, on first use.
    printf 'ravo-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$work/keyring.log" 2>&1 &
    keyring_pid=$!
    wait_for 10 test -f "$work/data/keyrings/login.keyring" ||
        { echo "gnome-keyring did not start" >&2; cat "$work/keyring.log" >&2; exit 1; }
fi

"$@"
