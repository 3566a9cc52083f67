#!/bin/sh
# Daemon CPU time per measurement in pairs: two builds (before, after) run
# the daemon on the device emulator over the bundled day's raw stream twenty
# times over (345,620 measurements, no wait between them), standard output
# to a file, interleaved in one run. The daemon ends when the stream does
# (the emulator then fails the request). Prints the median CPU time (user +
# system, of the whole process tree) per logged row, and checks that both
# builds log and print the same bytes.
#
#   bench/daemon_cpu.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
#
# Each build directory needs tovu and tools/emu/libtovu_emu.so; the after
# one also bench/cpu_of_tree. Everything stays in a scratch folder.
set -eu
before=$1 after=$2 rounds=${3:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
tree="$after/bench/cpu_of_tree"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

: > "$scratch/empty.conf"
i=0
while [ $i -lt 20 ]; do cat "$here/examples/day.raw"; i=$((i + 1)); done > "$scratch/20day.raw"

run() {
    name=$1 build=$2
    rm -f "$scratch/log"*
    LD_PRELOAD="$build/tools/emu/libtovu_emu.so" TOVU_EMU_PATH="$scratch/dev" \
        TOVU_EMU_STREAM="$scratch/20day.raw" TOVU_EMU_SPEED=0 TOVU_EMU_AT_END=fail \
        "$tree" "$build/tovu" -d -df "$scratch/dev" -lf "$scratch/log" -co "$scratch/empty.conf" \
        > "$scratch/console.$name" 2> "$scratch/cpu" || true
    mv "$scratch/log" "$scratch/saved.$name"
    rows=$(wc -l < "$scratch/saved.$name")
    echo "$name $rows $(cut -d' ' -f3 "$scratch/cpu")" >> "$scratch/results"
}

r=0
while [ $r -lt "$rounds" ]; do
    run before "$before"
    run after "$after"
    cmp -s "$scratch/saved.before" "$scratch/saved.after" || { echo "logs differ" >&2; exit 1; }
    cmp -s "$scratch/console.before" "$scratch/console.after" || { echo "consoles differ" >&2; exit 1; }
    r=$((r + 1))
done

echo "rounds $rounds; same log and console bytes before and after"
for name in before after; do
    grep "^$name " "$scratch/results" | sort -n -k3 | awk -v n="$rounds" '
        { rows[NR] = $2; us[NR] = $3 }
        END { m = int((n + 1) / 2); printf "%-6s rows %d  CPU %.2f s  %.2f us per measurement\n", $1, rows[m], us[m] / 1e6, us[m] / rows[m] }'
done
