#!/usr/bin/env bash
# The real application on a private X server: it starts, serves its page from
# its own scheme, answers the page's bridge calls, hides to the tray on a
# close request while a tray host shows its icon, is minimised instead when
# none does (or ends, with close-to-tray off), and fails start-up with
# exit code 101 when its folders cannot be made or there is no display.
# Every process it starts is ended by PID; the temporary folder is removed.
#
# usage: run_app_test.sh <ravo-desktop-client> <send_close_request> <tray_host> [screenshot-out]
set -euo pipefail
source "$(dirname "$0")/../test_support/session_bus.sh"

app=$1
send_close=$2
tray_host=$3
screenshot_out=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-app-test.XXXXXX")
xvfb_pid=
bus_pid=
host_pid=
app_pid=

cleanup() {
    set +e
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*/output "$work/xvfb.log"; do [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }; done
    exit 1
}

# wait_for <seconds> <command...>: polls every 0.2 s until the command succeeds.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# A private X server; it tells us its display number once it accepts clients.
# A client must then reach it, or the server is ended and another started,
# twice at most. -noreset: by default the server resets when its last client
# leaves, and on a loaded machine a client that connects just then is
# refused ("cannot open the display"); every start of the application here
# follows such a leaving (the reachability check's client, the previous
# start).
start_xvfb() {
    : >"$work/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>>"$work/xvfb.log" &
    xvfb_pid=$!
    wait_for 20 test -s "$work/display" || return 1
    export DISPLAY=":$(head -n1 "$work/display")"
    wait_for 10 xdotool getdisplaygeometry
}
for attempt in 1 2 3; do
    start_xvfb && break
    echo "Xvfb on ${DISPLAY:-no display} could not be reached (attempt $attempt)" >>"$work/xvfb.log"
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
    ((attempt < 3)) || fail "Xvfb did not start"
done

# A private session bus that starts no services: a tray host is there only
# while the stand-in (tray_host) runs; no notification service (that must
# fail softly) and no accessibility bus.
start_session_bus "$work" || fail "the session bus did not start"
"$tray_host" >"$work/tray_host.out" 2>&1 &
host_pid=$!
wait_for 10 grep -q watching "$work/tray_host.out" || fail "the tray host did not start"
export NO_AT_BRIDGE=1
export G_MESSAGES_DEBUG=${RAVO_TEST_DEBUG:-ravo-shell}
unset APPDATA LOCALAPPDATA

# use_profile <name>: a fresh per-user profile below the work folder.
use_profile() {
    profile="$work/$1"
    mkdir -p "$profile/home" "$profile/tmp"
    export HOME="$profile/home" XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data"
    export XDG_CACHE_HOME="$profile/cache" TMPDIR="$profile/tmp"
    config_file="$XDG_CONFIG_HOME/Ravo/Ravo Desktop Client/config/config.json"
    latest_log="$XDG_DATA_HOME/Ravo/Ravo Desktop Client/data/logs/latest.log"
}

start_app() {
    # GLib writes debug lines to stdout and warnings to stderr: keep both.
    "$app" >"$profile/output" 2>&1 &
    app_pid=$!
}

visible_window() { xdotool search --onlyvisible --name '^Ravo$' | head -n1; }
has_visible_window() { [[ -n $(visible_window) ]]; }
output_has() { grep -qF -- "$1" "$profile/output"; }
log_has() { [[ -f $latest_log ]] && grep -qF -- "$1" "$latest_log"; }
app_running() { kill -0 "$app_pid" 2>/dev/null; }
app_ended() { ! app_running; }

# ---- 1. Start, page, bridge, screenshot, close to tray ---------------------------
use_profile tray
start_app
wait_for 30 has_visible_window || fail "the window did not appear"
window=$(visible_window)

geometry=$(xdotool getwindowgeometry "$window")
grep -q "Geometry: 1180x760" <<<"$geometry" || fail "window size: $geometry"
grep -q "Position: 210,120" <<<"$geometry" || fail "window not centred on 1600x1000: $geometry"

wait_for 30 output_has "page loaded: ravo://localhost/index.html" || fail "the page did not load from ravo://"
grep -q "policy of /index.html: default-src 'self'; .*; script-src 'self' 'sha256-[A-Za-z0-9+/]\{43\}='$" \
    "$profile/output" || fail "the page was served without its content security policy"
# The page's script ran (under the policy, which names its hash) and its
# first command came back answered: the UI calls get_app_state as it starts
# and subscribes to "app:state".
wait_for 30 output_has '"cmd":"get_app_state","args":{}} -> {"kind":"reply","id":1,"ok":true,"value":{"config":{' ||
    fail "get_app_state was not answered"
wait_for 10 output_has '"cmd":"plugin:event|listen"' || fail "the page did not subscribe to app:state"
grep -F '"cmd":"plugin:event|listen"' "$profile/output" | grep -qF -- '-> {"kind":"reply","id":2,"ok":true,"value":1}' ||
    fail "plugin:event|listen was not answered with an event id"
! output_has "not allowed by ACL" || fail "a bridge call was refused"
# The page shell, its script and style sheet, and the logo its UI shows.
for file in "/index.html (200)" "/assets/index-" "/logo-lg.png (200)"; do
    wait_for 10 output_has "served ravo://localhost$file" || fail "$file was not served"
done

# Non-blank: the dark page with its panels and anti-aliased text has a few
# hundred colours, a blank or single-colour window a handful. A loaded
# machine can take a while to paint the first frame.
shot="$work/screenshot.png"
colours() { import -window root "$shot" && (($(identify -format '%k' "$shot") > 100)); }
wait_for 40 colours || fail "the screenshot is blank ($(identify -format '%k' "$shot" 2>&1) colours)"
[[ -n $screenshot_out ]] && cp "$shot" "$screenshot_out"

"$send_close" "$window" || fail "could not send the close request"
wait_for 15 log_has "Main window hidden to tray" || fail "no \"Main window hidden to tray\" in latest.log"
grep -q "^RegisterStatusNotifierItem " "$work/tray_host.out" || fail "the tray icon did not register with the tray host"
# The application opens its session-bus connection once and keeps it: GLib's
# shared connection, closed and opened again while GTK and WebKit started,
# was once handed to the tray as it was being closed, and the icon never
# registered.
! grep -q "^ConnectionClosed " "$work/tray_host.out" ||
    fail "a session-bus connection was closed while the application ran: $(grep '^ConnectionClosed ' "$work/tray_host.out" | tr '\n' ' ')"
# The log line's "app:state" went to the page's subscription from the GTK thread.
wait_for 10 output_has "event app:state to 1 listener(s)" || fail "app:state did not reach the page's listener"
! output_has "event delivery:" || fail "delivering an event to the page failed"
wait_for 10 eval '! has_visible_window' || fail "the window is still shown after close-to-tray"
sleep 0.5
app_running || fail "the application ended although close-to-tray is on"
grep -q '"closeToTrayOnExit": true' "$config_file" || fail "config.json lacks the close-to-tray default"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=

# ---- 1b. No tray host: the window is minimised, never hidden ------------------
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=
use_profile no_host
start_app
wait_for 30 has_visible_window || fail "the window did not appear (no tray host)"
wait_for 30 output_has "page loaded: ravo://localhost/index.html" || fail "the page did not load (no tray host)"
"$send_close" "$(visible_window)" || fail "could not send the close request"
wait_for 15 log_has "No system tray is available; main window minimized instead of hidden to tray" ||
    fail "no line on the missing tray in latest.log"
sleep 0.5
app_running || fail "the application ended although close-to-tray is on"
has_visible_window || fail "the window was hidden with no tray host"
! log_has "Main window hidden to tray" || fail "the window was hidden to a tray nobody shows"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=

# ---- 2. Close-to-tray off: the close ends the application with code 0 -----------
first_config=$config_file
use_profile no_tray
mkdir -p "$(dirname "$config_file")"
sed 's/"closeToTrayOnExit": true/"closeToTrayOnExit": false/' "$first_config" >"$config_file"
start_app
wait_for 30 has_visible_window || fail "the window did not appear (close-to-tray off)"
wait_for 30 output_has "page loaded: ravo://localhost/index.html" || fail "the page did not load (close-to-tray off)"
"$send_close" "$(visible_window)" || fail "could not send the close request"
wait_for 15 app_ended || fail "the application kept running after a close with close-to-tray off"
set +e
wait "$app_pid"
code=$?
set -e
app_pid=
((code == 0)) || fail "exit code $code after the window closed"
! log_has "hidden to tray" || fail "close-to-tray off still hid the window"

# ---- 3. Folders that cannot be created: fatal, exit code 101 --------------------
use_profile broken
touch "$work/not-a-folder"
export XDG_CONFIG_HOME="$work/not-a-folder"
set +e
"$app" >"$profile/output" 2>&1
code=$?
set -e
((code == 101)) || fail "exit code $code for a failed start-up, expected 101"
# The message names the folder that could not be created.
expected="failed to initialize Ravo app state: Io(\"Not a directory (os error 20)\") while creating $work/not-a-folder/Ravo/Ravo Desktop Client/config"
grep -qxF "$expected" "$profile/output" || fail "fatal text: $(cat "$profile/output")"

# ---- 4. No display: the shell cannot start, exit code 101 ----------------------
use_profile no_display
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$profile/output" 2>&1
code=$?
set -e
((code == 101)) || fail "exit code $code without a display, expected 101"
grep -q '^error while running Ravo Desktop Client: ' "$profile/output" || fail "fatal text: $(cat "$profile/output")"

echo "app test passed"
