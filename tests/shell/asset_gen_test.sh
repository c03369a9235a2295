#!/usr/bin/env bash
# The asset generator leaves an output that already holds what it would write
# as it is, time stamp included, so that an unchanged web UI compiles and
# links nothing; a changed one is written.
#   asset_gen_test.sh <ravo_asset_gen>
set -euo pipefail
gen=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-asset-gen.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "asset_gen_test: $*" >&2; exit 1; }

mkdir -p "$work/dist/assets"
printf '<script type="module" src="/assets/app.js"></script>\n' >"$work/dist/index.html"
printf 'console.log(1);\n' >"$work/dist/assets/app.js"
out="$work/out.cpp"
"$gen" assets "$work/dist" "$out"
touch -d '2001-01-01 00:00:00' "$out"
before=$(stat -c %Y "$out")

# The same files written anew, as the UI's build does.
touch "$work/dist/index.html" "$work/dist/assets/app.js"
"$gen" assets "$work/dist" "$out"
[[ $(stat -c %Y "$out") == "$before" ]] || fail "an unchanged web UI rewrote the generated source"
[[ ! -e "$out.tmp" ]] || fail "a temporary file was left behind"

printf 'console.log(2);\n' >"$work/dist/assets/app.js"
"$gen" assets "$work/dist" "$out"
[[ $(stat -c %Y "$out") != "$before" ]] || fail "a changed web UI left the generated source as it was"
echo "asset_gen_test passed"
