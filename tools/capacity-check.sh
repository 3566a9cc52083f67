#!/bin/sh
# Held-out accuracy of the -nt calibration when the capacity given is right,
# 20 % low, 20 % high (and, on the phone, the design capacity printed on the
# battery). Prints one line per data set and capacity: the capacity given,
# the capacity the fit used (from the "Capacity:" line, when printed) and the
# RMS error in percentage points of the held-out replay.
#
#   tools/capacity-check.sh BUILD_DIR [WORK_DIR]
#
# The simulated sets need the development simulator `simlog` (SIMLOG=path, or
# on the PATH); without it only the phone recording is measured. Everything
# is written under WORK_DIR (default: a new temporary folder).
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"
simlog=${SIMLOG:-$(command -v simlog || true)}
tovu="$build/tovu"
accuracy="$build/tools/report/tovu-accuracy"

# measure NAME MAH HELD_OUT TRUTH FIT_OPTION... FIT_LOG...
measure() {
    name=$1 mah=$2 held=$3 truth=$4
    shift 4
    "$tovu" -n "$@" -nt "$mah" -co "$name-$mah.conf" -wf > "$name-$mah.fit"
    used=$(sed -n 's/^Capacity: \([0-9.]*\) mAh.*/\1/p' "$name-$mah.fit" | head -n 1)
    "$tovu" -l "$held" -co "$name-$mah.conf" > "$name-$mah.cb"
    rms=$("$accuracy" -t "$held" "$name-$mah.cb" "$truth" | awk '/^all rows/ {print $4}')
    printf '%-10s given %7s  used %9s  held-out rms %s\n' "$name" "$mah" "${used:--}" "$rms"
}

phone="$here/examples/phone"
for mah in 3725 2980 4470 4325; do
    measure phone "$mah" "$phone/phone-44h.log" "$phone/phone-44h.truth.csv" \
        "$phone/phone-discharge.log" -ns 100
done

if [ -z "$simlog" ]; then
    echo "simlog not found: simulated sets skipped"
    exit 0
fi

# A lab cycle of an 18650 cell: from 80 % in 1 s rows, 1 A pulses and rests,
# cut off where the cell is empty (the simulator's charger starts there, so
# the log ends at the last row before it).
for seed in 1 2; do
    "$simlog" --cell nmc18650 --capacity-mah 1988 --profile pulse --start-soc 80 \
        --interval-ms 1000 --hours 6 --seed "$seed" --log lab-full$seed.log \
        --truth lab-full$seed.truth.csv
    n=$(awk -F, '$6 > 0 {print NR; exit}' lab-full$seed.log)
    head -n $((n - 1)) lab-full$seed.log > lab$seed.log
    head -n "$n" lab-full$seed.truth.csv > lab$seed.truth.csv
done
for mah in 1988 1590 2386; do
    measure lab "$mah" lab2.log lab2.truth.csv lab1.log -ns 80
done

# Days of daily use (24 h each): days 1-3 fitted, day 4 held out.
for cell in hv nmc18650; do
    for seed in 1 2 3 4; do
        "$simlog" --cell "$cell" --hours 24 --seed "$seed" --log "$cell-$seed.log" \
            --truth "$cell-$seed.truth.csv"
    done
    for mah in 3000 2400 3600; do
        measure "$cell" "$mah" "$cell-4.log" "$cell-4.truth.csv" "$cell-1.log" "$cell-2.log" \
            "$cell-3.log"
    done
done

# The calibration cycle a phone maker asks for: from full, used until the
# phone shuts down (the simulator's charger starts at 3 %: the log ends at
# the last row before it). Fitted alone from -ns 100, day 4 held out.
for cell in hv nmc18650; do
    "$simlog" --cell "$cell" --profile discharge --start-soc 100 --hours 30 --seed 5 \
        --log "$cell-rundown-full.log"
    n=$(awk -F, '$6 > 0 {print NR; exit}' "$cell-rundown-full.log")
    head -n $((n - 1)) "$cell-rundown-full.log" > "$cell-rundown.log"
    for mah in 3000 2400 3600; do
        measure "$cell-rd" "$mah" "$cell-4.log" "$cell-4.truth.csv" "$cell-rundown.log" -ns 100
    done
done
