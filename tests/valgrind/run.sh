#!/usr/bin/env bash
# Every mode of tovu end to end under valgrind memcheck: usage text, version,
# the no-options notice, both replays, an identification with -wf (and one
# that also fits the charge table), a daemon run on the device emulator with
# a reload and a stop, the daemon on a fake power supply, a configuration
# that is not used, two fatal paths, and the bus publisher (where it is
# built) on a private bus.
# Fails unless every process (the daemon's background process included)
# reports zero errors and no definitely lost block, every mode ends with its
# status, and the deterministic modes print exactly what they print natively.
#
#   tests/valgrind/run.sh [BUILD_DIR]     default: <repo>/build
#
# BUILD_DIR is a configured build tree; tovu and the emulator are built in it
# when missing or stale. Summaries go to standard output; the valgrind logs
# stay in $TOVU_VG_KEEP when that is set (a directory), else they are removed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || { echo "no build directory: ${1:-$root/build}"; exit 1; }
examples=$root/examples

cmake --build "$build" --target tovu tovu_emu -j"$(nproc)" >/dev/null || {
    echo "building tovu and tovu_emu in $build failed"; exit 1; }
tovu=$build/tovu
emu=$build/tools/emu/libtovu_emu.so
[ -x "$tovu" ] && [ -f "$emu" ] || { echo "missing $tovu or $emu"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-vg.XXXXXX")
daemon_pid=""
publisher_pid="" holder_pid="" bus_pid=""
cleanup() {
    if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill -KILL "$daemon_pid"; fi
    # The publisher's run: only what this script started.
    for p in $publisher_pid $holder_pid $bus_pid; do
        case "$p" in ''|0|1|*[!0-9]*) ;; *) kill -KILL "$p" 2>/dev/null ;; esac
    done
    if [ -n "${TOVU_VG_KEEP:-}" ]; then mkdir -p "$TOVU_VG_KEEP" && cp -r "$work"/. "$TOVU_VG_KEEP"/; fi
    rm -rf "$work"
}
trap cleanup EXIT

valgrind_args=(--tool=memcheck --leak-check=full --show-leak-kinds=definite
               --errors-for-leak-kinds=definite --error-exitcode=99 --trace-children=yes
               --track-origins=yes --num-callers=30)
failed=0
fail() { echo "FAIL $*"; failed=1; }

# vg NAME STATUS ARGS...: tovu ARGS under memcheck, one log per process.
vg() {
    local name=$1 want=$2
    shift 2
    local status=0
    timeout 900 valgrind "${valgrind_args[@]}" --log-file="$work/$name.%p.vg" \
        "$tovu" "$@" >"$work/$name.out" 2>&1 || status=$?
    [ "$status" = "$want" ] || fail "$name: exit status $status, expected $want"
}

# The same run natively: the output must not change under valgrind.
same_as_native() {
    local name=$1
    shift
    "$tovu" "$@" >"$work/$name.native" 2>&1
    cmp -s "$work/$name.out" "$work/$name.native" || fail "$name: output differs from the native run"
}

# Per process: the error count and the leak figures.
summarise() {
    local name=$1 log errors
    for log in "$work/$name".*.vg; do
        [ -f "$log" ] || { fail "$name: no valgrind log"; continue; }
        errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
        if [ -z "$errors" ]; then
            fail "$name: $(basename "$log") has no error summary (process did not finish?)"
            continue
        fi
        [ "$errors" = 0 ] || { fail "$name: $errors errors in $(basename "$log")"; sed 's/^/    /' "$log"; }
        local heap lost
        heap=$(sed -n 's/.*total heap usage: \(.*\)/\1/p' "$log" | tail -1)
        lost=$(sed -n 's/.*definitely lost: \(.*\)/\1/p' "$log" | tail -1)
        [ -n "$lost" ] || lost="0 bytes in 0 blocks"
        printf '%-16s pid %-7s errors %s; definitely lost %s; heap %s\n' \
            "$name" "$(basename "$log" .vg | sed 's/.*\.//')" "$errors" "$lost" "$heap"
    done
}

cp "$examples/tovu.conf" "$work/tovu.conf"

# -h, -v and the notice (with a missing configuration file: its warning).
vg help 0 -co "$work/tovu.conf" -h
same_as_native help -co "$work/tovu.conf" -h
vg version 0 -co "$work/tovu.conf" -v
same_as_native version -co "$work/tovu.conf" -v
vg notice 0 -co "$work/missing.conf"
same_as_native notice -co "$work/missing.conf"

# Both replays of a bundled 8-hour log.
vg replay-l 0 -co "$work/tovu.conf" -l "$examples/fit-a.log"
same_as_native replay-l -co "$work/tovu.conf" -l "$examples/fit-a.log"
vg replay-ln 0 -co "$work/tovu.conf" -ln "$examples/fit-a.log"
same_as_native replay-ln -co "$work/tovu.conf" -ln "$examples/fit-a.log"
# The step following the clock: at 2.5 s every 5 s row is two sub-steps.
vg replay-ts 0 -co "$work/tovu.conf" -l "$examples/fit-a.log" -ts 2500
same_as_native replay-ts -co "$work/tovu.conf" -l "$examples/fit-a.log" -ts 2500

# A short identification that writes its result.
cp "$examples/tovu.conf" "$work/fit.conf"
vg identify 0 -co "$work/fit.conf" -n "$examples/tiny.log" -wf
[ "$(grep -c '=' "$work/fit.conf")" = 9 ] || fail "identify: the configuration was not rewritten"
cp "$work/fit.conf" "$work/fit-vg.conf"
cp "$examples/tovu.conf" "$work/fit.conf"
same_as_native identify -co "$work/fit.conf" -n "$examples/tiny.log" -wf
cmp -s "$work/fit.conf" "$work/fit-vg.conf" || fail "identify: written configuration differs from the native run"

# An identification that fits the charge table too and writes it as a tenth line,
# checks what the logs determine and scores a held-out log.
cp "$examples/tovu.conf" "$work/table.conf"
vg identify-table 0 -co "$work/table.conf" -n "$examples/phone/phone-charge.log" -nt 3725 -ns 21 -wf -nh "$examples/tiny.log"
[ "$(grep -c '^ct=' "$work/table.conf")" = 1 ] || fail "identify-table: no charge table written"

# A configuration that does not read is not used; the run goes on.
printf 'cc=oops\n' >"$work/bad.conf"
vg config-not-used 0 -co "$work/bad.conf" -h
# Two fatal paths: the process ends at once, with nothing lost on the way.
vg fatal-log 255 -co "$work/tovu.conf" -l "$work/no-such.log"
printf 'cc=1\ncb=2\n' >"$work/no-rows.log"
vg fatal-rows 255 -co "$work/tovu.conf" -l "$work/no-rows.log"

# The daemon on the emulator, keeping a state file: the tiny stream, then a
# reload with a changed configuration, then a stop. The emulator waits at the end of its stream
# until a signal comes, then delivers the last measurement again.
wait_for() {  # wait_for SECONDS COMMAND...: poll until COMMAND succeeds
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
ends_seen() { [ "$(grep -c '^get_data end' "$work/emu.trace" 2>/dev/null)" -ge "$1" ]; }
finished() { grep -q 'ERROR SUMMARY' "$work/daemon.$daemon_pid.vg" 2>/dev/null; }

cp "$examples/tovu.conf" "$work/daemon.conf"
LD_PRELOAD=$emu TOVU_EMU_STREAM=$examples/tiny.raw TOVU_EMU_SPEED=0 \
TOVU_EMU_TRACE=$work/emu.trace \
    vg daemon 0 -co "$work/daemon.conf" -d -df /dev/tovu0 -lf "$work/daemon.log" -sf "$work/daemon.state"
if wait_for 300 ends_seen 1; then
    daemon_pid=$(sed -n 's/^open pid=\([0-9]*\).*/\1/p' "$work/emu.trace" | head -1)
    # Only the daemon we started is ever signalled: a positive pid from its own trace.
    case "$daemon_pid" in ''|0|1|*[!0-9]*) fail "daemon: no background pid in the trace"; daemon_pid="" ;; esac
    sed -i 's/^cb=.*/cb=70.000000000/' "$work/daemon.conf"
    [ -n "$daemon_pid" ] && kill -HUP "$daemon_pid"
    wait_for 300 ends_seen 2 || fail "daemon: no second wait after the reload"
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid"
    wait_for 300 finished || fail "daemon: background process did not finish"
    grep -q '^HUP received. reread config$' "$work/daemon.out" || fail "daemon: no reload line"
    grep -q '^TOVU daemon exiting$' "$work/daemon.out" || fail "daemon: no exit line"
    rows=$(grep -c . "$work/daemon.log")
    [ "$rows" = 22 ] || fail "daemon: $rows log rows, expected 22 (20 + one per signal)"
    grep -q '^check=' "$work/daemon.state" 2>/dev/null || fail "daemon: no state file saved at the stop"
else
    fail "daemon: the emulated stream was never read to its end"
fi

# The daemon on measurements at the ends of the 16.16 range, odd sleep flags
# and the largest timestamp, ending when the device fails at the end of the
# stream (status -1 in the background process).
printf '%s\n' '275000 30000 20000 1000 0' '2147483647 -2147483648 0 18446744073709551615 7' \
    '-2147483648 2147483647 -1 0 -1' '0 0 0 5 0' '275000 0 0 6 1' >"$work/extreme.raw"
LD_PRELOAD=$emu TOVU_EMU_STREAM=$work/extreme.raw TOVU_EMU_SPEED=0 TOVU_EMU_AT_END=fail \
TOVU_EMU_TRACE=$work/extreme.trace \
    vg daemon-extreme 0 -co "$work/tovu.conf" -pn -d -df /dev/tovu0 -lf "$work/extreme.log"
extreme_done() {
    local pid
    pid=$(sed -n 's/^open pid=\([0-9]*\).*/\1/p' "$work/extreme.trace" 2>/dev/null | head -1)
    [ -n "$pid" ] && grep -q 'ERROR SUMMARY' "$work/daemon-extreme.$pid.vg" 2>/dev/null
}
wait_for 300 extreme_done || fail "daemon-extreme: background process did not finish"
rows=$(grep -c . "$work/extreme.log")
[ "$rows" = 4 ] || fail "daemon-extreme: $rows log rows, expected 4"
grep -q '^ioctl_tovu_get_data failed' "$work/daemon-extreme.out" || fail "daemon-extreme: no device failure line"

# The daemon on a fake power supply (a folder of attribute files): its own
# waits, a spell of a missing attribute, a reload and a stop. Its pid comes
# from the result file it writes.
mkdir "$work/battery"
printf '3900000\n' >"$work/battery/voltage_now"
printf -- '-450000\n' >"$work/battery/current_now"
printf 'Discharging\n' >"$work/battery/status"
vg daemon-ps 0 -co "$work/tovu.conf" -d -df "$work/battery" -lf "$work/ps.log" -rf "$work/ps.status" -w 100
ps_rows() { grep -c . "$work/ps.log" 2>/dev/null || true; }
ps_rows_at_least() { [ "$(ps_rows)" -ge "$1" ]; }
# The console lines are read once the process has ended.
ps_said() { grep -q "$1" "$work/daemon-ps.out" 2>/dev/null; }
ps_pid=""
if wait_for 300 ps_rows_at_least 3; then
    ps_pid=$(sed -n 's/^TOVU_PID=\([0-9]*\)$/\1/p' "$work/ps.status")
    case "$ps_pid" in ''|0|1|*[!0-9]*) fail "daemon-ps: no pid in the result file"; ps_pid="" ;; esac
    daemon_pid=$ps_pid
    mv "$work/battery/voltage_now" "$work/voltage_now.aside"
    sleep 1
    before=$(ps_rows)
    sleep 0.5
    [ "$(ps_rows)" = "$before" ] || fail "daemon-ps: rows logged without a voltage"
    mv "$work/voltage_now.aside" "$work/battery/voltage_now"
    wait_for 300 ps_rows_at_least $((before + 2)) || fail "daemon-ps: the readings did not come back"
    [ -n "$ps_pid" ] && kill -HUP "$ps_pid"
    wait_for 300 ps_rows_at_least $((before + 4)) || fail "daemon-ps: no rows after the reload"
    [ -n "$ps_pid" ] && kill -TERM "$ps_pid"
    ps_finished() { grep -q 'ERROR SUMMARY' "$work/daemon-ps.$ps_pid.vg" 2>/dev/null; }
    [ -n "$ps_pid" ] && { wait_for 300 ps_finished || fail "daemon-ps: background process did not finish"; }
    ps_said 'measurement skipped' || fail "daemon-ps: the missing attribute was not said"
    ps_said '^Battery readings back' || fail "daemon-ps: the return of the readings was not said"
    ps_said '^HUP received. reread config$' || fail "daemon-ps: no reload line"
    ps_said '^TOVU daemon exiting$' || fail "daemon-ps: no exit line"
else
    fail "daemon-ps: no rows logged"
fi

# The bus publisher (where it is built and a dbus-daemon is there), on a
# private bus of its own: a record, the next one, the battery's history from
# the power supply run's log, a torn record, a stop. Records name a process
# this script started.
publisher=$build/upower/tovu-upower
publisher_runs=()
if [ -x "$publisher" ] && command -v dbus-daemon >/dev/null; then
    publisher_runs=(publisher)
    mkdir -p "$work/supply/battery" "$work/run"
    printf 'Battery\n' >"$work/supply/battery/type"
    printf '<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>\n' \
        "$work" >"$work/bus.conf"
    bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid)
    sleep 600 &
    holder_pid=$!
    record() {  # record PERCENT: a whole record, renamed into place
        printf 'TOVU_CAPACITY=%d\nTOVU_PERCENT=%s\nTOVU_BULK_VOLTAGE=3.900000\nTOVU_TIMESTAMP_MS=%s\nTOVU_PID=%s\nTOVU_INTERVAL_MS=60000\n' \
            "${1%.*}" "$1" "$(date +%s%3N)" "$holder_pid" >"$work/run/.status.new"
        mv "$work/run/.status.new" "$work/run/status"
    }
    bus_env=(env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus")
    record 55.25
    "${bus_env[@]}" timeout 900 valgrind "${valgrind_args[@]}" --log-file="$work/publisher.%p.vg" \
        "$publisher" --result-file "$work/run/status" --supply "$work/supply" --log "$work/ps.log" \
        >"$work/publisher.out" 2>&1 &
    publisher_pid=$!
    said() { grep -q "$1" "$work/publisher.out" 2>/dev/null; }
    wait_for 300 said '^tovu-upower: serving' || fail "publisher: never served"
    battery_path=/org/freedesktop/UPower/devices/battery_battery
    shows() {  # shows PERCENT: the battery's Percentage on the bus
        "${bus_env[@]}" gdbus call --system --dest org.freedesktop.UPower --object-path "$battery_path" \
            --method org.freedesktop.DBus.Properties.Get org.freedesktop.UPower.Device Percentage \
            2>/dev/null | grep -q "<$1>"
    }
    if command -v gdbus >/dev/null; then
        wait_for 300 shows 55.25 || fail "publisher: the first record was not shown"
        record 54.5
        wait_for 300 shows 54.5 || fail "publisher: the next record was not shown"
        "${bus_env[@]}" gdbus call --system --dest org.freedesktop.UPower --object-path "$battery_path" \
            --method org.freedesktop.UPower.Device.GetHistory charge 0 100 >"$work/history.out" 2>&1 ||
            fail "publisher: GetHistory failed: $(cat "$work/history.out")"
    fi
    printf 'TOVU_CAPACITY=5\nTOVU_PER' >"$work/run/.status.new"
    mv "$work/run/.status.new" "$work/run/status"
    wait_for 300 said 'result file torn' || fail "publisher: the torn record was not said"
    kill -TERM "$publisher_pid"
    wait "$publisher_pid" || fail "publisher: exit status $? after SIGTERM"
    publisher_pid=""
    kill "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
    holder_pid=""
    case "$bus_pid" in ''|0|1|*[!0-9]*) ;; *) kill -TERM "$bus_pid" 2>/dev/null ;; esac
    bus_pid=""
fi

echo "valgrind memcheck summary (one line per process):"
for name in help version notice replay-l replay-ln replay-ts identify identify-table config-not-used \
    fatal-log fatal-rows daemon daemon-extreme daemon-ps "${publisher_runs[@]}"; do
    summarise "$name"
done
if [ "$failed" -ne 0 ]; then
    echo "valgrind check FAILED"
    exit 1
fi
echo "valgrind check passed"
