#!/usr/bin/env bash
# Peak resident memory of the example echo runner while it serves one item
# with many inputs, against the local platform program.
#
#   bench/item_memory_peak.sh BUILD_DIR [predict|generate] [INPUTS] [WORKERS]
#
# Starts demo_platform with one item of INPUTS inputs (default 1000000; each
# input a short text) of the given kind, runs echo_runner against it with
# WORKERS polling workers (default 4, which is also the chunk size), waits
# until the platform has the answer, and prints the runner's peak resident
# set (VmHWM) in MB. A measurement, not a test: it is not part of CI.
# RUNNER_WRAPPER runs the runner under a tool (e.g. "heaptrack -o FILE"); the
# RSS printed is then the tool's, not the runner's.
#
# One item of 1M inputs, 4 workers (chunks of 4), RelWithDebInfo:
#   predict   1064 MB before the chunks took their inputs out of the item,
#             733 MB after;
#   generate  1915 MB before, 1458 MB after.
# What remains is the item's inputs (each chunk's, held by the model until
# its outputs are done), the model's outputs of one pass, and one generator
# frame pair per chunk.
set -euo pipefail
build=${1:?build directory}
kind=${2:-predict}
inputs=${3:-1000000}
workers=${4:-4}
predict=0
generate=0
if [ "$kind" = predict ]; then predict=1; else generate=1; fi

dir=$(mktemp -d)
platform_pid=
runner_pid=
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$build/examples/demo_platform" --predict "$predict" --generate "$generate" --stream 0 \
  --inputs-per-item "$inputs" --timeout 600 --port-file "$dir/port" >"$dir/platform.out" 2>&1 &
platform_pid=$!
for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(cat "$dir/port")

BREVANTA_API_BASE="http://127.0.0.1:$port" BREVANTA_PAT=bench-pat BREVANTA_USER_ID=bench \
BREVANTA_CONTROL_CHANNEL_ENABLE=false LOG_LEVEL=WARNING \
  ${RUNNER_WRAPPER:-} "$build/examples/echo_runner" --runner-id bench --nodepool-id n --compute-cluster-id c \
  --num-parallel-polls "$workers" --health-port 0 >"$dir/runner.out" 2>&1 &
runner_pid=$!

until grep -q '^done' "$dir/platform.out"; do
  kill -0 "$platform_pid" 2>/dev/null || break
  sleep 0.2
done
hwm_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$runner_pid/status")
answered=$(awk -F': ' '/items answered/ {print $2}' "$dir/platform.out")
echo "$kind item, $inputs inputs, $workers workers: answered=$answered runner peak RSS $((hwm_kb / 1024)) MB"
