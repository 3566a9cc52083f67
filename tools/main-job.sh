#!/usr/bin/env bash
# The main job: the battery daemon (tovu -d) on the device emulator over the
# bundled simulated day (examples/day.raw, 24 h at 5 s), sped up so that the
# day passes in about a second. The daemon writes its log into a scratch
# folder; when the stream is exhausted it is stopped with SIGTERM, and the
# script shows what it did.
#
# Usage: tools/main-job.sh [BUILD_DIR]   (default: build; tovu and the
#        emulator must be built there: cmake --build BUILD_DIR)
#   TOVU_MAIN_SPEED   emulator speed factor (default 1000000: 5 s -> 5 us)
#   TOVU_MAIN_KEEP=1  keep the scratch folder
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tovu="$build/tovu"
emu="$build/tools/emu/libtovu_emu.so"
stream="$here/examples/day.raw"
for f in "$tovu" "$emu" "$stream"; do
    [ -e "$f" ] || { echo "main-job: missing $f (build first: cmake --build $build)"; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovu-main-job.XXXXXX")
cleanup() { [ "${TOVU_MAIN_KEEP:-0}" = 1 ] || rm -rf "$scratch"; }
trap cleanup EXIT

device="$scratch/tovu0"          # the emulated device path
log="$scratch/tovu.log"
config="$scratch/tovu.conf"      # empty: built-in model, never /etc/tovu.conf
trace="$scratch/device.trace"
console="$scratch/console.txt"
: > "$config"

echo "main-job: tovu -d over $(wc -l < "$stream") raw measurements of examples/day.raw"
echo "main-job: scratch folder $scratch"
started=$(date +%s.%N)
env LD_PRELOAD="$emu" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    TOVU_EMU_PATH="$device" TOVU_EMU_STREAM="$stream" TOVU_EMU_TRACE="$trace" \
    TOVU_EMU_SPEED="${TOVU_MAIN_SPEED:-1000000}" \
    "$tovu" -d -df "$device" -lf "$log" -co "$config" > "$console" 2>&1
echo "main-job: foreground exited with status $?"

# The background process names itself in the emulator's trace when it opens
# the device.
pid=""
for _ in $(seq 1 500); do
    pid=$(sed -n 's/^open pid=\([0-9]*\) .*/\1/p' "$trace" 2>/dev/null | head -n 1)
    [ -n "$pid" ] && break
    sleep 0.01
done
[ -n "$pid" ] || { echo "main-job: the daemon never opened the device"; cat "$console"; exit 1; }

# Wait for the end of the stream (the emulator then blocks until a signal).
for _ in $(seq 1 6000); do
    [ "$(tail -n 1 "$trace")" = "get_data end" ] && break
    [ -d "/proc/$pid" ] || break
    sleep 0.01
done
kill -TERM "$pid" 2>/dev/null || true
# Not our child, so it cannot be waited for: poll until it is gone or a zombie
# awaiting its new parent.
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
while running "$pid"; do sleep 0.01; done
finished=$(date +%s.%N)

echo
echo "--- console (first 3 and last 3 lines)"
head -n 3 "$console"
echo "..."
tail -n 3 "$console"
echo
echo "--- last rows of the log: index,timestamp,estimate V,estimate %,net A,charge A,discharge A,voltage V,voltage %,asleep"
tail -n 5 "$log"
echo
rows=$(wc -l < "$log")
last=$(tail -n 1 "$log")
IFS=, read -r _ _ estimate percent _ <<< "$last"
echo "samples logged:  $rows (the seed measurement is not logged; the last row is the"
echo "                 measurement that was awaited when SIGTERM came)"
echo "result reports:  $(grep -c '^set_result' "$trace")"
echo "final estimate:  $estimate V, $percent %"
truth=$(tail -n 1 "$here/examples/day.truth.csv" | cut -d, -f2,3)
echo "simulated truth: ${truth#*,} V open-circuit, ${truth%,*} % state of charge (day.truth.csv)"
echo "elapsed:         $(awk "BEGIN { printf \"%.2f\", $finished - $started }") s"
# Columns 2 and 5-10 come from the measurements alone: they must equal the
# bundled day log's, row for row.
if cut -d, -f1,2,5- "$log" | head -n "$(wc -l < "$here/examples/day.log")" \
        | cmp -s - <(cut -d, -f1,2,5- "$here/examples/day.log"); then
    echo "measured columns equal examples/day.log: yes"
else
    echo "measured columns equal examples/day.log: NO"
    exit 1
fi
tail -n 1 "$console" | grep -qx "TOVU daemon exiting" || { echo "main-job: no clean exit"; exit 1; }
