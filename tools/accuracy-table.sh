#!/bin/sh
# accuracy-table.sh [BEFORE_BUILD [AFTER_BUILD [WORK]]]
# The held-out accuracy table of two builds side by side, in one run: every
# case fitted and scored with each build alike (RMS percentage points from
# tovu-accuracy's "all rows" unless the case says otherwise).
#
# Which builds:
#   AFTER_BUILD   default: build/ of this tree (it must hold tovu,
#                 tools/report/tovu-accuracy and tools/emu/libtovu_emu.so);
#   BEFORE_BUILD  default: $TOVU_BEFORE_BUILD; without it the git ref
#                 $TOVU_BEFORE_REF (default main) is exported with git archive
#                 into WORK/before-src and built there (Release, no
#                 benchmarks: a minute or two).
# The simulated cases need the development simulator: $SIMLOG, else
# shared/tools/simlog one or two folders above the repository, else simlog on the PATH;
# without it they print "-". The real lab cells are not bundled: "n/a".
# A third column gives the after build with its opt-in polarisation branch,
# every fit started from -pb $TOVU_BRANCH (default 0.02,300).
# WORK (default: a fresh temporary folder, removed at the end) keeps every file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 3 ]; then work=$3; mkdir -p "$work"; work=$(cd "$work" && pwd)
else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
after=$(cd "${2:-$here/build}" && pwd)
before=${1:-${TOVU_BEFORE_BUILD:-}}
if [ -z "$before" ]; then
    ref=${TOVU_BEFORE_REF:-main}
    mkdir -p "$work/before-src"
    git -C "$here" archive "$ref" | tar -x -C "$work/before-src"
    cmake -S "$work/before-src" -B "$work/before-build" -DCMAKE_BUILD_TYPE=Release \
        -DTOVU_BENCH=OFF > "$work/before-build.txt"
    cmake --build "$work/before-build" -j6 --target tovu tovu-accuracy tovu_emu \
        >> "$work/before-build.txt"
    before=$work/before-build
fi
before=$(cd "$before" && pwd)
simlog=${SIMLOG:-}
for d in "$here/.." "$here/../.."; do
    [ -z "$simlog" ] && [ -x "$d/shared/tools/simlog" ] && simlog=$(cd "$d/shared/tools" && pwd)/simlog
done
[ -z "$simlog" ] && simlog=$(command -v simlog || true)
phone=$here/examples/phone
cd "$work"

# all B LOG CONF FIELD: field 4 (RMS), 5 (largest) or 6 (mean) of the -l
# replay of LOG.log with CONF against LOG.truth.csv, by build B.
all() {
    "$1/tovu" -l "$2.log" -co "$3" > "$3.$2.cb"
    "$1/tools/report/tovu-accuracy" -t "$2.log" "$3.$2.cb" "$2.truth.csv" |
        awk -v f="$4" '/^all rows/ { print $f }'
}
# fit B CONF ARGS...: a fit from the built-in defaults, written to CONF.
fit() {
    b=$1 conf=$2
    shift 2
    rm -f "$conf"
    "$b/tovu" "$@" -co "$conf" -wf > "$conf.fit"
}
# The recording's rows as the driver delivers them (raw line k is row k).
awk -F, '{ printf "%d %d %d %s %d\n", $8 / 1.098 * 65536 + 0.5, $6 * 65536 + 0.5,
           $7 * 65536 + 0.5, $2, $10 }' "$phone/phone-44h.log" > phone-44h.raw

sim() { # NAME ARGS...: a simulated log and truth, once
    name=$1
    shift
    [ -f "$name.log" ] || "$simlog" "$@" --log "$name.log" --truth "$name.truth.csv"
}
if [ -n "$simlog" ]; then
    for seed in 81 82 83 84; do
        sim nmc$seed --cell nmc18650 --hours 24 --seed $seed
        # A load that changes every second: 2 A for 3 s, 0.01 A for 4 s.
        sim pulse$seed --cell nmc18650 --profile pulse --pulse-a 2.0 --pulse-s 3 --rest-s 4 \
            --hours 8 --seed $seed --interval-ms 1000
        sim pulse5s$seed --cell nmc18650 --profile pulse --pulse-a 2.0 --pulse-s 3 --rest-s 4 \
            --hours 8 --seed $seed --interval-ms 5000
    done
    for k in 5 10 30; do
        "$here/tools/timestep/thin.sh" every $k pulse84.log pulse84.truth.csv pulse84-$k.log \
            pulse84-$k.truth.csv
    done
fi

# row CASE GOAL BEFORE AFTER
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }

# NAME BUILD [FIT OPTION...]: the figures of one build, one per line, in the
# table's order; the options go to every fit (split into words on purpose).
# shellcheck disable=SC2086
measure() {
    n=$1 b=$2
    shift 2
    extra="$*"
    echo "n/a"  # lab NMC
    echo "n/a"  # lab NCA
    fit "$b" "$n.phone.conf" -n "$phone/phone-discharge.log" -nt 3725 -ns 100 -ts 20000 $extra
    cp "$phone/phone-44h.log" p44.log
    cp "$phone/phone-44h.truth.csv" p44.truth.csv
    for k in 2 3; do
        "$here/tools/timestep/thin.sh" every $k p44.log p44.truth.csv p44-$k.log p44-$k.truth.csv
    done
    all "$b" p44 "$n.phone.conf" 4
    printf '%s / %s\n' "$(all "$b" p44-2 "$n.phone.conf" 4)" "$(all "$b" p44-3 "$n.phone.conf" 4)"
    if [ -n "$simlog" ]; then
        fit "$b" "$n.nmc.conf" -n nmc81.log nmc82.log nmc83.log -nt 3000 $extra
        all "$b" nmc84 "$n.nmc.conf" 4
        fit "$b" "$n.pulse.conf" -n pulse81.log pulse82.log pulse83.log -nt 3000 -ts 1000 $extra
        printf '%s / %s / %s / %s\n' "$(all "$b" pulse84 "$n.pulse.conf" 4)" \
            "$(all "$b" pulse84-5 "$n.pulse.conf" 4)" "$(all "$b" pulse84-10 "$n.pulse.conf" 4)" \
            "$(all "$b" pulse84-30 "$n.pulse.conf" 4)"
        fit "$b" "$n.pulse5s.conf" -n pulse5s81.log pulse5s82.log pulse5s83.log -nt 3000 -ts 5000 $extra
        all "$b" pulse5s84 "$n.pulse5s.conf" 4
    else
        echo "-"; echo "-"; echo "-"
    fi
    # A restart as the 2 A charge at row 3268 runs, and near empty under a
    # heavy use at row 3048: mean and largest gap to the uninterrupted run
    # over the next hour, resumed with -sf.
    for line in 3268 3048; do
        "$here/tools/timestep/restart.sh" "$b/tovu" "$b/tools/emu/libtovu_emu.so" "$n.phone.conf" \
            phone-44h.raw $line 3600000 > "$n.restart-$line.txt"
    done
    printf '%s; %s\n' \
        "$(awk '/^state:/ { sub(",", "", $5); print "rms " $5 ", max " $7 }' "$n.restart-3268.txt")" \
        "$(awk '/^state:/ { sub(",", "", $5); print "rms " $5 ", max " $7 }' "$n.restart-3048.txt")"
    # The capacity given 20 % low and high, the phone's logs never reaching
    # empty: the mean signed error of the held-out replay.
    lo=$(fit "$b" "$n.cap-lo.conf" -n "$phone/phone-discharge.log" -nt 2980 -ns 100 -ts 20000 $extra &&
        all "$b" p44 "$n.cap-lo.conf" 6)
    hi=$(fit "$b" "$n.cap-hi.conf" -n "$phone/phone-discharge.log" -nt 4470 -ns 100 -ts 20000 $extra &&
        all "$b" p44 "$n.cap-hi.conf" 6)
    if [ -n "$simlog" ]; then
        slo=$(fit "$b" "$n.ncap-lo.conf" -n nmc81.log nmc82.log nmc83.log -nt 2400 $extra &&
            all "$b" nmc84 "$n.ncap-lo.conf" 6)
        shi=$(fit "$b" "$n.ncap-hi.conf" -n nmc81.log nmc82.log nmc83.log -nt 3600 $extra &&
            all "$b" nmc84 "$n.ncap-hi.conf" 6)
        echo "phone $lo / $hi; 18650 $slo / $shi"
    else
        echo "phone $lo / $hi"
    fi
    # The resume test over every pair of the phone's rows (tovu-gate-check,
    # of the after build: its first layout is how records without their
    # measurement, as the before build writes, are judged).
    if [ "$n" = before ]; then layout=1; else layout=2; fi
    "$after/tools/report/tovu-gate-check" "$phone/phone-44h.log" -co "$n.phone.conf" |
        awk -v l="layout $layout:" 'index($0, l) == 1 {
            gsub(",", ""); print "right " $4 " / " $6 "; other " $17 " / " $19 }'
}
measure before "$before" > before.txt
measure after "$after" > after.txt
# The opt-in polarisation branch, fitted from this start.
branch=${TOVU_BRANCH:-0.02,300}
measure branch "$after" -pb "$branch" > branch.txt

b() { sed -n "$1p" before.txt; }
a() { printf '%s | %s' "$(sed -n "$1p" after.txt)" "$(sed -n "$1p" branch.txt)"; }
echo "before: $before"
echo "after:  $after"
echo
row "case" "goal" "before" "after | after, -pb $branch"
row "---" "---" "---" "--- | ---"
row "real NMC 18650 lab cell, 7 drive cycles (not bundled)" "<= 2" "$(b 1)" "$(a 1)"
row "real NCA 18650 lab cell, 8 drive cycles (not bundled)" "<= 2" "$(b 2)" "$(a 2)"
row "real phone, 44 h against its gauge (fit phone-discharge, -ts 20000)" "<= 3" "$(b 3)" "$(a 3)"
row "the same at every 2nd / 3rd row" "-" "$(b 4)" "$(a 4)"
row "simulated 18650, seeds 81-83 fitted, 84 scored" "<= 2" "$(b 5)" "$(a 5)"
row "proxy: 18650 under a load changing every second, fitted at 1 s, used at 1 / 5 / 10 / 30 s rows" \
    "<= 4 / 5 / 8 at 5 / 10 / 30" "$(b 6)" "$(a 6)"
row "proxy: the same cell fitted and used at 5 s windows (interval means)" "<= 3" "$(b 7)" "$(a 7)"
row "phone restarted with -sf as a charge runs (row 3268); near empty under a heavy use (row 3048): next hour's gap to the uninterrupted run" \
    "<= 1 / <= 3" "$(b 8)" "$(a 8)"
row "capacity given 20 % low / high, logs that never reach empty: mean error" "<= +1" "$(b 9)" "$(a 9)"
row "phone resume test, % of pairs: right restarts refused under a load / at rest; another charge accepted under a load / at rest" \
    "-" "$(b 10)" "$(a 10)"
