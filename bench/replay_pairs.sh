#!/bin/sh
# Replay speed and memory in pairs: the same -l and -ln commands with two
# tovu binaries (before, after) and the bare C loop, interleaved in one run,
# on the bundled day log (1 day) and on it twenty times over, renumbered (20
# days). Prints the median wall time, rows per second and peak resident set
# of each, and checks that both binaries print the same bytes.
#
#   bench/replay_pairs.sh BEFORE_TOVU AFTER_TOVU BARE_REPLAY_LOOP [ROUNDS]
#
# Needs GNU time (/usr/bin/time) for the peak resident set. Pin it to one
# core for steadier figures: taskset -c 2 bench/replay_pairs.sh ...
set -eu
before=$1 after=$2 bare=$3 rounds=${4:-7}
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

: > "$scratch/empty.conf"
cp "$here/examples/day.log" "$scratch/1day.log"
i=0
while [ $i -lt 20 ]; do cat "$here/examples/day.log"; i=$((i + 1)); done |
    awk -F, -v OFS=, '{ $1 = NR - 1; print }' > "$scratch/20day.log"

# run NAME LOG MODE COMMAND...: one timed run, "NAME LOG MODE seconds kB" appended.
run() {
    name=$1 log=$2 mode=$3
    shift 3
    /usr/bin/time -f "%e %M" -o "$scratch/t" "$@" > "$scratch/out.$name" 2> /dev/null || true
    # %e has centiseconds only: time the run again with the shell's clock.
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s%N)
    echo "$name $log $mode $(( (end - start) / 1000 )) $(cut -d' ' -f2 "$scratch/t")" >> "$scratch/results"
}

r=0
while [ $r -lt "$rounds" ]; do
    for log in 1day 20day; do
        for mode in -l -ln; do
            run before $log $mode "$before" $mode "$scratch/$log.log" -co "$scratch/empty.conf"
            run after $log $mode "$after" $mode "$scratch/$log.log" -co "$scratch/empty.conf"
            run bare $log $mode "$bare" $mode "$scratch/$log.log"
            cmp -s "$scratch/out.before" "$scratch/out.after" ||
                { echo "before and after differ: $mode $log" >&2; exit 1; }
        done
    done
    r=$((r + 1))
done

rows1=$(($(wc -l < "$scratch/1day.log") - 1))
rows20=$(($(wc -l < "$scratch/20day.log") - 1))
echo "rounds $rounds; samples: 1 day $rows1, 20 days $rows20; same bytes before and after"
printf '%-6s %-5s %-4s %12s %12s %10s\n' binary log mode "median ms" "rows/s" "peak kB"
for log in 1day 20day; do
    rows=$rows1; [ $log = 20day ] && rows=$rows20
    for mode in -l -ln; do
        for name in before after bare; do
            grep "^$name $log $mode " "$scratch/results" | sort -n -k4 |
                awk -v rows=$rows -v n="$rounds" '
                    { us[NR] = $4; kb[NR] = $5 }
                    END {
                        m = int((n + 1) / 2)
                        printf "%-6s %-5s %-4s %12.1f %12.0f %10d\n", $1, $2, $3, us[m] / 1000, rows / (us[m] / 1e6), kb[m]
                    }'
        done
    done
done
