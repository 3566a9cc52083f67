#!/bin/sh
# measure.sh SIMLOG BUILD PHONE_DIR [WORK]
# The held-out accuracy of the clock-following step (RMS percentage points
# from tovu-accuracy's "all rows"), each figure fitted and scored both ways:
# "before" without -ts, "after" with it (the fitted file then holds ts).
#   18650 cell: simlog --cell nmc18650, days 1-3 at 1 s fitted (-nt 3000),
#     day 4 scored at 1, 5, 10 and 30 s;
#   phone: fitted on phone-discharge.log (-nt 3725 -ns 100), the 44-hour
#     recording scored whole and at every 2nd and 3rd row;
#   simulated phone cells (phone, hv): days 1-3 at 5 s fitted, day 4 scored
#     whole and with its asleep rows thinned to 1 in 12.
# WORK (default: a fresh temporary folder, removed at the end) keeps the files.
set -eu
[ $# -ge 3 ] || { echo "usage: measure.sh SIMLOG BUILD PHONE_DIR [WORK]" >&2; exit 2; }
simlog=$1 build=$(cd "$2" && pwd) phone=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 4 ]; then work=$4; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
tovu=$build/tovu
accuracy=$build/tools/report/tovu-accuracy
cd "$work"

rms() { # LOG CONF: the -l replay of LOG with CONF against LOG's truth
    "$tovu" -l "$1.log" -co "$2" > "$2.$1.cb"
    "$accuracy" -t "$1.log" "$2.$1.cb" "$1.truth.csv" | awk '/^all rows/ { print $4 }'
}
fit() { # CONF ARGS...: a fit written to CONF
    conf=$1
    shift
    rm -f "$conf"
    "$tovu" "$@" -co "$conf" -wf > /dev/null
}

for seed in 1 2 3 4; do
    for iv in 1000 5000 10000 30000; do
        [ $seed -lt 4 ] && [ $iv -ne 1000 ] && continue
        [ -f nmc-$seed-$iv.log ] || "$simlog" --cell nmc18650 --hours 24 --seed $seed \
            --interval-ms $iv --log nmc-$seed-$iv.log --truth nmc-$seed-$iv.truth.csv
    done
    for cell in phone hv; do
        [ -f $cell-$seed.log ] || "$simlog" --cell $cell --hours 24 --seed $seed \
            --log $cell-$seed.log --truth $cell-$seed.truth.csv
    done
done
fit nmc-before.conf -n nmc-1-1000.log nmc-2-1000.log nmc-3-1000.log -nt 3000
fit nmc-after.conf -n nmc-1-1000.log nmc-2-1000.log nmc-3-1000.log -nt 3000 -ts 1000
echo "18650 cell fitted at 1 s, day 4 at 1 / 5 / 10 / 30 s:"
for c in before after; do
    printf '  %-6s' $c
    for iv in 1000 5000 10000 30000; do printf ' %s' "$(rms nmc-4-$iv nmc-$c.conf)"; done
    echo
done

cp "$phone/phone-44h.log" p44-1.log
cp "$phone/phone-44h.truth.csv" p44-1.truth.csv
for k in 2 3; do
    "$here/thin.sh" every $k p44-1.log p44-1.truth.csv p44-$k.log p44-$k.truth.csv
done
fit phone-before.conf -n "$phone/phone-discharge.log" -nt 3725 -ns 100
fit phone-after.conf -n "$phone/phone-discharge.log" -nt 3725 -ns 100 -ts 20000
echo "real phone, 44 h whole / every 2nd / every 3rd row:"
for c in before after; do
    printf '  %-6s %s %s %s\n' $c "$(rms p44-1 phone-$c.conf)" "$(rms p44-2 phone-$c.conf)" \
        "$(rms p44-3 phone-$c.conf)"
done

for cell in phone hv; do
    "$here/thin.sh" asleep 12 $cell-4.log $cell-4.truth.csv $cell-4t.log $cell-4t.truth.csv
    fit $cell-before.conf -n $cell-1.log $cell-2.log $cell-3.log -nt 3000
    fit $cell-after.conf -n $cell-1.log $cell-2.log $cell-3.log -nt 3000 -ts 5000
    echo "simulated $cell cell, day 4 whole / asleep rows 1 in 12:"
    for c in before after; do
        printf '  %-6s %s %s\n' $c "$(rms $cell-4 $cell-$c.conf)" "$(rms $cell-4t $cell-$c.conf)"
    done
done
