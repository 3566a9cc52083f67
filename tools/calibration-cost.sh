#!/bin/sh
# The calibrator's cost on a phone: one tovu-calibrate run over N days of
# 5 s rows (N = 1, 2, 4, 7, the most it reads) plus the held-out day, from
# simulated days cut into daily generations as the daemon keeps them. Prints
# per N the CPU time (user + system, the fit's child included), the peak
# resident memory and the wall time; then, for 7 days, the instructions
# executed (valgrind's callgrind, the calibrator and its children) on this
# machine and, with an aarch64 build, the 7 days' run under qemu-user (an
# emulation: its time is no phone's time; qemu without a TCG plugin gives no
# instruction count).
#
#   tools/calibration-cost.sh BUILD SIMLOG [AARCH64_BUILD]
set -eu
build=$(cd "$1" && pwd)
simlog=$2
arm=${3:+$(cd "$3" && pwd)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
rows=17280
"$simlog" --cell hv --seed 1 --hours 192 --log "$work/all.log"
mkdir "$work/battery"
echo 3000000 > "$work/battery/charge_full"

# Generation g holds day 9 - g: .1 the newest (held out).
layout() {
    rm -f "$work"/tovu.log* "$work"/tovu.conf* "$work"/calibration.csv
    : > "$work/tovu.conf"
    : > "$work/tovu.log"
    g=1
    while [ "$g" -le $(($1 + 1)) ]; do
        day=$((9 - g))
        sed -n "$(((day - 1) * rows + 1)),$((day * rows))p" "$work/all.log" > "$work/tovu.log.$g"
        g=$((g + 1))
    done
}
# CPU s (user + system, children included), peak MB, wall s of one run.
timed() {
    /usr/bin/time -f "%U %S %M %e" -o "$work/time" "$@" -lf "$work/tovu.log" \
        -co "$work/tovu.conf" -df "$work/battery" -rf "$work/status" > "$work/out"
    read -r user sys rss wall < "$work/time"
    awk -v u="$user" -v s="$sys" -v m="$rss" -v w="$wall" 'BEGIN {printf "%6.2f  %7.1f  %6.2f", u + s, m / 1024, w}'
}

echo "days  cpu_s  peak_MB  wall_s  decision"
for days in 1 2 4 7; do
    layout "$days"
    printf '%4d %s  %s\n' "$days" "$(timed "$build/calibrate/tovu-calibrate")" \
        "$(grep '^Decision' "$work/out" | cut -c1-50)"
done

if command -v valgrind > /dev/null; then
    layout 7
    rm -f "$work"/cg.*
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" \
        "$build/calibrate/tovu-calibrate" -lf "$work/tovu.log" -co "$work/tovu.conf" \
        -df "$work/battery" -rf "$work/status" > /dev/null 2>&1
    total=$(cat "$work"/cg.* | sed -n 's/^summary: *//p' | awk '{s += $1} END {printf "%.0f", s}')
    echo "x86-64, 7 days: $(awk -v t="$total" 'BEGIN {printf "%.2f", t / 1e9}') G instructions (callgrind, the calibrator and its children)"
fi

if [ -n "$arm" ]; then
    # No -L: the target's loader and libraries come from the host's multiarch
    # folders, as the cross builds' tests run them (with -L qemu-user hangs in
    # the forked fit).
    layout 7
    echo "arm64 under qemu-user, 7 days: cpu_s peak_MB wall_s (the emulator's own included):" \
        "$(timed qemu-aarch64 "$arm/calibrate/tovu-calibrate")"
fi
