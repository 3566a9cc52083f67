#!/bin/sh
# restart.sh TOVU EMULATOR CONF RAW LINE WINDOW_MS
# The daemon stopped after raw line LINE and started again on the rest of the
# stream, against one uninterrupted run: prints, for the WINDOW_MS after the
# start, the RMS and the largest difference of the percentage (log column 4)
# between the restarted run and the uninterrupted one, once with the state
# file (-sf) and once seeding from the first measurement as without it.
# Every file lives in a scratch folder that is removed at the end.
set -eu
[ $# -eq 6 ] || { echo "usage: restart.sh TOVU EMULATOR CONF RAW LINE WINDOW_MS" >&2; exit 2; }
tovu=$1 emu=$2 conf=$3 raw=$4 line=$5 window=$6
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# One daemon run on STREAM; with SIGNAL_AT a SIGTERM at the start of that
# get_data request (a clean stop after the measurement it delivers),
# otherwise it runs to the end of the stream, where the emulated request
# fails and the daemon ends. Waits until the background process is gone.
run() { # LOG STREAM SIGNAL_AT [args...]
    log=$1 stream=$2 at=$3
    shift 3
    : > "$dir/trace"
    if [ "$at" -gt 0 ]; then sig="get_data:$at:15"; else sig=""; fi
    LD_PRELOAD="$emu" TOVU_EMU_PATH="$dir/dev" TOVU_EMU_STREAM="$stream" TOVU_EMU_SPEED=0 \
        TOVU_EMU_AT_END=fail TOVU_EMU_TRACE="$dir/trace" TOVU_EMU_SIGNAL="$sig" \
        "$tovu" -d -df "$dir/dev" -lf "$log" -co "$conf" "$@" > "$dir/out" 2>&1
    # Its last line: the exit line of a clean stop, or the failed request.
    while ! grep -q 'TOVU daemon exiting\|get_data failed' "$dir/out"; do sleep 0.05; done
    sleep 0.1
}

head -n "$line" "$raw" > "$dir/first.raw"
tail -n "+$((line + 1))" "$raw" > "$dir/rest.raw"

run "$dir/full.log" "$raw" 0
for mode in state seed; do
    rm -f "$dir/state"
    extra=""
    [ "$mode" = state ] && extra="-sf $dir/state"
    run "$dir/a.log" "$dir/first.raw" "$line" $extra
    run "$dir/b.log" "$dir/rest.raw" 0 $extra
    grep -h 'state file' "$dir/out" | sed "s|$dir/||" || true
    awk -F, -v window="$window" -v mode="$mode" '
        NR == FNR { full[$2] = $4; next }
        first == "" { first = $2 }
        $2 - first > window { exit }
        ($2 in full) { d = $4 - full[$2]; n++; s += d * d; if (d < 0) d = -d; if (d > m) m = d }
        END { printf "%s: rows %d, rms %.2f, max %.2f points\n", mode, n, sqrt(s / n), m }
    ' "$dir/full.log" "$dir/b.log"
done
