#!/usr/bin/env bash
# Runs one libFuzzer target briefly over seed folders; any crash or sanitizer
# report makes the run (and the CTest test) fail.
#   run.sh <fuzzer> <work-dir> <seconds> <max-input-bytes> <seed-dir>...
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3 max_len=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# New inputs go to the first (writable) folder; the seeds stay untouched.
# Inputs are capped (a prefix of a real file still holds every kind of
# record) so the few seconds give many runs.
# Symbolised stacks in reports when Debian's llvm-symbolizer is there.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [[ -x $s ]]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
done
exec "$fuzzer" -max_total_time="$seconds" -runs=2000000 -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$@"
