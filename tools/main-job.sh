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
rows_tool="$build/tools/report/tovu-rows"   # reads the log and truth rows
stream="$here/examples/day.raw"
for f in "$tovu" "$emu" "$rows_tool" "$stream"; do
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
    case "$pid" in ''|0|1|*[!0-9]*) pid="" ;; *) break ;; esac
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
# tovu-rows prints time, row, then the fields: index, timestamp, estimate,
# its percent, ...; for the truth timestamp, state of charge, open-circuit V.
read -r _ _ _ _ estimate percent _ < <("$rows_tool" "$log" | grep -v '^#' | tail -n 1)
echo "samples logged:  $rows (the seed measurement is not logged; the last row is the"
echo "                 measurement that was awaited when SIGTERM came)"
echo "result reports:  $(grep -c '^set_result' "$trace")"
echo "final estimate:  $estimate V, $percent %"
read -r _ _ _ soc ocv _ < <("$rows_tool" "$here/examples/day.truth.csv" | grep -v '^#' | tail -n 1)
echo "simulated truth: $ocv V open-circuit, $soc % state of charge (day.truth.csv)"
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

# A model fitted from the log the daemon just wrote, that log replayed with
# the fitted model, and the picture. The results stay in BUILD_DIR/main-job,
# since the scratch folder goes.
out="$build/main-job"
mkdir -p "$out"
plot="$here/tools/report/tovu-plot"
accuracy="$build/tools/report/tovu-accuracy"
cp "$log" "$out/tovu.log"
echo
echo "--- fit: tovu -n LOG -co $config -wf"
if ! "$tovu" -n "$log" -co "$config" -wf > "$scratch/fit.txt"; then
    tail -c 2000 "$scratch/fit.txt"
    echo
    echo "main-job: the fit failed"
    exit 1
fi
# The spinner shares the summary's line.
grep -o 'Initial voltage: [^,]*, Rc: .*' "$scratch/fit.txt" || true
cp "$config" "$out/fitted.conf"
echo "fitted model:    $out/fitted.conf"
echo
echo "--- replay: tovu -l LOG -co $config"
"$tovu" -l "$log" -co "$config" > "$out/replay.cb"
echo "replay stream:   $out/replay.cb ($(wc -l < "$out/replay.cb") lines)"
if [ -x "$accuracy" ]; then
    # Errors of the estimated percentage against the simulator's truth, in
    # percentage points: the daemon's own estimate (built-in model), then
    # the replay with the fitted model (paired through the log's timestamps).
    truth_file="$here/examples/day.truth.csv"
    echo "accuracy against day.truth.csv:  rows, rms, max, mean (percentage points)"
    "$accuracy" "$log" "$truth_file" | sed -n 's/^all rows */  daemon, built-in model:  /p'
    "$accuracy" -t "$log" -p "$out/accuracy.png" -T "replay with the fitted model" \
        "$out/replay.cb" "$truth_file" > "$scratch/accuracy.txt"
    sed -n 's/^all rows */  replay, fitted model:    /p' "$scratch/accuracy.txt"
    echo "accuracy plot:   $out/accuracy.png"
fi
if ! drawn=$(TOVU_ROWS="$rows_tool" "$plot" -t "$log" -T "daemon log replayed with the fitted model" \
        -o "$out/replay.png" "$out/replay.cb"); then
    echo "$drawn"
    echo "main-job: the plot failed"
    exit 1
fi
echo
echo "main-job: picture: $out/replay.png"
