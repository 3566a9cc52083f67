#!/usr/bin/env bash
# The main job on a fake power supply, over the tiny stream: a clean run
# passes with its checks said, a reference one voltage off fails its row
# check, an unknown device kind is refused, and no run leaves a process
# behind.
#
#   tests/tools/main_job_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
command -v gnuplot > /dev/null || { echo "gnuplot missing: the job's plot cannot run"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-main-job-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
unset TOVU_MAIN_DEVICE TOVU_MAIN_STREAM TOVU_MAIN_OUT TOVU_MAIN_KEEP TOVU_MAIN_SPEED

# run NAME DEVICE STREAM: the job's output in $work/NAME.txt, its status in $status.
run() {
    mkdir -p "$work/$1"
    TMPDIR="$work/$1" TOVU_MAIN_DEVICE=$2 TOVU_MAIN_STREAM=$3 TOVU_MAIN_OUT="$work/$1/out" \
        "$source_dir/tools/main-job.sh" "$build_dir" > "$work/$1.txt" 2>&1
    status=$?
    # Listed only, never signalled: a process still naming the run's folder.
    if pgrep -f -- "$work/$1/" > /dev/null; then
        echo "case $1: a process of the run is still there"
        failed=1
    fi
}

# expect NAME WANT_STATUS LINES...: each line present, whole.
expect() {
    local name=$1 want=$2 line bad=0
    shift 2
    if [ "$status" != "$want" ]; then
        echo "case $name: status $status (want $want)"
        bad=1
    fi
    for line in "$@"; do
        grep -qxF -- "$line" "$work/$name.txt" || { echo "case $name: no line: $line"; bad=1; }
    done
    [ "$bad" = 0 ] || { cat "$work/$name.txt"; failed=1; }
}

run clean power-supply "$source_dir/examples/tiny.raw"
expect clean 0 \
    "main-job: tovu -d over 21 raw measurements of examples/tiny.raw on a fake power supply" \
    "main-job: foreground exited with status 0" \
    "TOVU daemon exiting" \
    "measured columns match examples/tiny.log within the µV/µA rounding: yes" \
    "timestamps:      the wall clock, ascending within the run: yes" \
    "result file equals the last row's estimate: yes" \
    "scored by row:   $work/clean/out/stream-stamped.log (the log with the stream's timestamps)" \
    "main-job: picture: $work/clean/out/replay.png"
grep -q "^samples logged:  21 " "$work/clean.txt" || { echo "case clean: not 21 rows"; failed=1; }
# With the publisher built, the screen's figure is the result file's.
if [ -x "$build_dir/upower/tovu-upower" ] && command -v dbus-daemon > /dev/null &&
        command -v upower > /dev/null; then
    grep -q "^screen shows the result file's percentage (.*): yes$" "$work/clean.txt" ||
        { echo "case clean: the screen's figure was not checked"; cat "$work/clean.txt"; failed=1; }
fi
grep -q "^  daemon, built-in model:  21 " "$work/clean.txt" ||
    { echo "case clean: the daemon's rows were not all scored"; failed=1; }
for f in tovu.log fitted.conf replay.cb stream-stamped.log replay.png; do
    [ -s "$work/clean/out/$f" ] || { echo "case clean: no $f"; failed=1; }
done

# One voltage of the reference 10 µV off: beyond the rounding.
mkdir -p "$work/ref"
cp "$source_dir/examples/tiny.raw" "$source_dir/examples/tiny.truth.csv" "$work/ref/"
awk -F, -v OFS=, 'NR == 6 { $8 = sprintf("%.6f", $8 + 1e-5) } { print }' \
    "$source_dir/examples/tiny.log" > "$work/ref/tiny.log"
run off power-supply "$work/ref/tiny.raw"
expect off 1 "measured columns match $work/ref/tiny.log within the µV/µA rounding: NO" \
    "main-job: rows that differ: V@5"

run unknown battery "$source_dir/examples/tiny.raw"
expect unknown 2 "main-job: TOVU_MAIN_DEVICE is character or power-supply, not battery"

exit "$failed"
