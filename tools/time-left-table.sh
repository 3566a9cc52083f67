#!/bin/sh
# time-left-table.sh BEFORE_BUILD [AFTER_BUILD [WORK]]
# The time-to-empty score of two builds side by side: tovu-accuracy
# --time-left's "all" medians (tovu, rate-only) for each case, every model
# fitted by the build that scores it, and every scored log held out from the
# fit unless the case says "fitted on it".
#   AFTER_BUILD  default: build/ of this tree; both builds need tovu and
#                tools/report/tovu-accuracy.
# The simulated cases need the development simulator: $SIMLOG, else
# shared/tools/simlog one or two folders above the repository, else simlog
# on the PATH. WORK (default: a temporary folder, removed) keeps every file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: time-left-table.sh BEFORE_BUILD [AFTER_BUILD [WORK]]" >&2; exit 1; }
before=$(cd "$1" && pwd)
after=$(cd "${2:-$here/build}" && pwd)
if [ $# -ge 3 ]; then work=$3; mkdir -p "$work"; work=$(cd "$work" && pwd)
else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
simlog=${SIMLOG:-}
for d in "$here/.." "$here/../.."; do
    [ -z "$simlog" ] && [ -x "$d/shared/tools/simlog" ] && simlog=$(cd "$d/shared/tools" && pwd)/simlog
done
[ -z "$simlog" ] && simlog=$(command -v simlog || true)
[ -n "$simlog" ] || { echo "time-left-table.sh: no simulator" >&2; exit 1; }

cd "$work"
cp "$here/examples/lab-rundown.log" lab.log
cp "$here/examples/phone/phone-discharge.log" real.log
for s in 4 5 6 7 8 9 10; do
    "$simlog" --cell nmc18650 --capacity-mah 1988 --profile pulse --start-soc 80 \
        --interval-ms 10000 --hours 6 --seed $s --log nmc$s.log
done
for s in 4 5 6; do  # other lab cycles: periods of 35, 45 and 55 minutes
    for rest in 1500 2100 2700; do
        "$simlog" --cell nmc18650 --capacity-mah 1988 --profile pulse --start-soc 80 \
            --interval-ms 10000 --hours 7 --rest-s $rest --seed $s --log nr$rest-$s.log
    done
done
for s in 1 2 3 4 5 6 7 8; do
    "$simlog" --profile discharge --hours 30 --seed $s --log ph$s.log
    "$simlog" --cell hv --profile discharge --hours 30 --seed $s --log hv$s.log
done

fit() {  # BUILD NAME LOG ARGS...: NAME-BUILD.conf, the bundled one refitted
    b=$1; name=$2; log=$3; shift 3
    cp "$here/examples/tovu.conf" "$name-$(basename "$b").conf"
    "$b/tovu" -n "$log" "$@" -co "$name-$(basename "$b").conf" -wf > /dev/null 2>&1
}
for b in "$before" "$after"; do
    cp "$here/examples/tovu.conf" "default-$(basename "$b").conf"
    fit "$b" lab lab.log -nt 1600 -ns 80
    fit "$b" ph ph1.log -nt 3000
    fit "$b" hv hv1.log -nt 3000
    fit "$b" real "$here/examples/phone/phone-44h.log" -nt 3000
done

# The "all" line's two medians.
score() {  # BUILD CONF LOG...
    b=$1; conf=$2-$(basename "$1").conf; shift 2
    "$b/tools/report/tovu-accuracy" --time-left -co "$conf" "$@" 2>/dev/null |
        awk '$1 == "all" { printf "%9s %9s", $4, $6 }'
}
row() {  # LABEL CONF LOG...
    label=$1; shift
    printf '%-44s %s   %s\n' "$label" "$(score "$before" "$@")" "$(score "$after" "$@")"
}
printf '%-44s %19s   %19s\n' "" "before" "after"
printf '%-44s %9s %9s   %9s %9s\n' "case" "tovu %" "rate %" "tovu %" "rate %"
row "lab run-down, fitted on it" lab lab.log
row "nmc pulse seeds 4-7 + lab, lab fit" lab lab.log nmc4.log nmc5.log nmc6.log nmc7.log
row "nmc pulse seeds 8-10, lab fit" lab nmc8.log nmc9.log nmc10.log
for rest in 1500 2100 2700; do
    row "nmc pulse, 600 s on, $rest s rest, seeds 4-6" lab nr$rest-4.log nr$rest-5.log nr$rest-6.log
done
row "nmc pulse seeds 4-7 + lab, default" default lab.log nmc4.log nmc5.log nmc6.log nmc7.log
row "phone discharge seeds 2-5, fit seed 1" ph ph2.log ph3.log ph4.log ph5.log
row "phone discharge seeds 6-8, fit seed 1" ph ph6.log ph7.log ph8.log
row "phone discharge seeds 1-5, default" default ph1.log ph2.log ph3.log ph4.log ph5.log
row "hv discharge seeds 2-5, fit seed 1" hv hv2.log hv3.log hv4.log hv5.log
row "hv discharge seeds 6-8, fit seed 1" hv hv6.log hv7.log hv8.log
row "phone-discharge.log, fit phone-44h" real real.log
row "phone-discharge.log, default" default real.log
