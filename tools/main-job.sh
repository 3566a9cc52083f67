#!/usr/bin/env bash
# The main job: the battery daemon (tovu -d) on the device emulator over the
# bundled simulated day (examples/day.raw, 24 h at 5 s), sped up so that the
# day passes in about a second. The daemon writes its log into a scratch
# folder; when the stream is exhausted it is stopped with SIGTERM, and the
# script shows what it did.
#
# Usage: tools/main-job.sh [BUILD_DIR]   (default: build; tovu and the
#        emulator must be built there: cmake --build BUILD_DIR)
#   TOVU_MAIN_SPEED   emulator speed factor (default 1000000: 5 s -> 5 us)
#   TOVU_MAIN_KEEP=1  keep the scratch folder
#   TOVU_MAIN_DEVICE=power-supply
#                     the daemon reads a fake power supply folder instead,
#                     which tovu-ps-feed rewrites line by line in step with
#                     the daemon's waits (the tests' paced-waits library);
#                     results in BUILD_DIR/main-job-power-supply
#   TOVU_MAIN_STREAM  another raw stream (default examples/day.raw); its
#                     .log and .truth.csv beside it are the references
#   TOVU_MAIN_OUT     the folder the results stay in
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tovu="$build/tovu"
emu="$build/tools/emu/libtovu_emu.so"
rows_tool="$build/tools/report/tovu-rows"   # reads the log and truth rows
feed="$build/tools/emu/tovu-ps-feed"
paced="$build/tests/libtovu_paced_waits.so"
mode=${TOVU_MAIN_DEVICE:-character}
case "$mode" in
    character) needed=("$emu") ;;
    power-supply) needed=("$feed" "$paced") ;;
    *) echo "main-job: TOVU_MAIN_DEVICE is character or power-supply, not $mode"; exit 2 ;;
esac
stream="${TOVU_MAIN_STREAM:-$here/examples/day.raw}"
[ -e "$stream" ] || { echo "main-job: missing $stream"; exit 2; }
stream=$(cd "$(dirname "$stream")" && pwd)/$(basename "$stream")
stream_name=${stream#"$here"/}         # as printed: examples/day.raw
reference="${stream%.raw}.log"          # the character device's log of it
reference_name=${reference#"$here"/}
truth_file="${stream%.raw}.truth.csv"
for f in "$tovu" "${needed[@]}" "$rows_tool" "$stream" "$reference" "$truth_file"; do
    [ -e "$f" ] || { echo "main-job: missing $f (build first: cmake --build $build)"; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovu-main-job.XXXXXX")
pid=""
feed_pid=""
publisher_pid=""
bus_pid=""
cleanup() {
    # A run cut short leaves neither the feed nor the daemon behind.
    [ -z "$feed_pid" ] || kill "$feed_pid" 2>/dev/null || true
    stop_screen
    case "$pid" in ''|0|1|*[!0-9]*) ;; *)
        if [ "$mode" = power-supply ] && running "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi ;;
    esac
    [ "${TOVU_MAIN_KEEP:-0}" = 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT

# Whether process $1 still runs: a zombie does not. Every other state is
# running, the stopped ones too: a sanitized program's leak check at its exit
# holds it in a tracing stop (t) for a moment, and a process that is stopped
# has not ended.
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ] && [ "$state" != x ]
}

# The bus publisher and its private bus (power supply mode), ended and
# reaped; the bus daemon forked itself, so it is only waited out.
stop_screen() {
    if [ -n "$publisher_pid" ]; then
        kill -TERM "$publisher_pid" 2>/dev/null || true
        wait "$publisher_pid" 2>/dev/null || true
        publisher_pid=""
    fi
    case "$bus_pid" in ''|0|1|*[!0-9]*) ;; *)
        kill -TERM "$bus_pid" 2>/dev/null || true
        while running "$bus_pid"; do sleep 0.01; done ;;
    esac
    bus_pid=""
}

device="$scratch/tovu0"          # the emulated device path
log="$scratch/tovu.log"
config="$scratch/tovu.conf"      # empty: built-in model, never /etc/tovu.conf
trace="$scratch/device.trace"
console="$scratch/console.txt"
: > "$config"

# A power supply shows one current in µA and a voltage in µV, and the daemon
# stamps its rows with the wall clock: its rows can equal the character
# device's only within that rounding. Voltage and net current: 0.5e-6 in
# the files, 0.5e-6 in each printed column. Charge and discharge columns:
# the one current's split of the reference's charge and discharge, in
# amperes (the charge column is kept in units of 0.3125 A), within 2e-6.
# Row count, indices and the asleep column (the feed's suspends) are exact;
# the timestamps ascend within the run. The last row, the measurement that
# SIGTERM let through, comes without a new suspend, so it is left out as the
# character device's check leaves it out.
check_power_supply_rows() {
    local verdict
    verdict=$(awk -F, -v ref_rows="$(wc -l < "$reference")" -v from="$started_ms" \
            -v to="$finished_ms" '
        function abs(x) { return x < 0 ? -x : x }
        function worse(name, d, limit) {
            if (d > worst[name]) worst[name] = d
            if (d > limit + 1e-9) { bad = bad " " name "@" $1; }
        }
        NR == FNR { idx[FNR - 1] = $1; net[FNR - 1] = $5; chg[FNR - 1] = $6
                    dis[FNR - 1] = $7; volt[FNR - 1] = $8; sleep[FNR - 1] = $10; next }
        {
            k = FNR - 1; rows++
            if ($2 < from || $2 > to || (k > 0 && $2 < last)) stamps = "NO"
            last = $2
            if (k >= ref_rows) next
            if ($1 != idx[k] || $10 != sleep[k]) bad = bad " row@" $1
            worse("V", abs($8 - volt[k]), 1.5e-6)
            worse("A", abs($5 - net[k]), 1.5e-6)
            j = dis[k] - 0.3125 * chg[k]
            worse("split", abs($7 - (j > 0 ? j : 0)), 2e-6)
            worse("split", abs(0.3125 * $6 - (j < 0 ? -j : 0)), 2e-6)
        }
        END {
            if (rows != ref_rows + 1) bad = bad " rows:" rows
            printf "%s %d %.1e %.1e %.1e %s%s\n", (bad == "" ? "yes" : "NO"), ref_rows,
                   worst["V"], worst["A"], worst["split"], (stamps == "" ? "yes" : "NO"), bad
        }' "$reference" "$log")
    local ok compared dv da ds stamps rest
    read -r ok compared dv da ds stamps rest <<< "$verdict"
    echo "measured columns match $reference_name within the µV/µA rounding: $ok"
    echo "                 (one current, in µA, and µV: exact equality cannot hold here;"
    echo "                 $compared rows: voltage and net current within 1.5e-6, largest $dv V"
    echo "                 and $da A; charge and discharge as the one current's split within"
    echo "                 2e-6 A, largest $ds A; indices, asleep and row count equal)"
    echo "timestamps:      the wall clock, ascending within the run: $stamps"
    [ "$ok" = yes ] || { echo "main-job: rows that differ: $rest" | cut -c1-300; exit 1; }
    [ "$stamps" = yes ] || exit 1
    # The result file holds the last estimate, whole.
    local last_row expected
    last_row=$(tail -n 1 "$log")
    expected=$(awk -F, '{ printf "TOVU_CAPACITY=%d\nTOVU_PERCENT=%s\nTOVU_BULK_VOLTAGE=%s\nTOVU_TIMESTAMP_MS=%s\n", int($4), $4, $3, $2 }' <<< "$last_row")
    if [ "$(head -n 5 "$status_file" | grep -v '^TOVU_PID=')" = "$expected" ]; then
        echo "result file equals the last row's estimate: yes"
    else
        echo "result file equals the last row's estimate: NO"
        cat "$status_file"
        exit 1
    fi
}

asan_options="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
if [ "$mode" = character ]; then
echo "main-job: tovu -d over $(wc -l < "$stream") raw measurements of $stream_name"
echo "main-job: scratch folder $scratch"
started=$(date +%s.%N)
env LD_PRELOAD="$emu" \
    ASAN_OPTIONS="$asan_options" \
    TOVU_EMU_PATH="$device" TOVU_EMU_STREAM="$stream" TOVU_EMU_TRACE="$trace" \
    TOVU_EMU_SPEED="${TOVU_MAIN_SPEED:-1000000}" \
    "$tovu" -d -df "$device" -lf "$log" -co "$config" > "$console" 2>&1
echo "main-job: foreground exited with status $?"

# The background process names itself in the emulator's trace when it opens
# the device.
for _ in $(seq 1 500); do
    pid=$(sed -n 's/^open pid=\([0-9]*\) .*/\1/p' "$trace" 2>/dev/null | head -n 1)
    case "$pid" in ''|0|1|*[!0-9]*) pid="" ;; *) break ;; esac
    sleep 0.01
done
[ -n "$pid" ] || { echo "main-job: the daemon never opened the device"; cat "$console"; exit 1; }

# Wait for the end of the stream (the emulator then blocks until a signal).
for _ in $(seq 1 6000); do
    [ "$(tail -n 1 "$trace")" = "get_data end" ] && break
    [ -d "/proc/$pid" ] || break
    sleep 0.01
done
else
# The same stream as a kernel driver's battery folder shows it. Every wait
# of the daemon is announced on ACKS and passes on one byte from TICKS: the
# feed writes the next line while the daemon waits, then lets the wait
# pass, so no line is skipped or read twice however fast both run; a line
# marked asleep moves the daemon's boot-time clock on by 10 s, a suspend.
battery="$scratch/battery"
acks="$scratch/acks"
ticks="$scratch/ticks"
shift_file="$scratch/boottime-shift"
status_file="$scratch/status"
mkdir "$battery"
mkfifo "$acks" "$ticks"
echo 0 > "$shift_file"
echo "main-job: tovu -d over $(wc -l < "$stream") raw measurements of $stream_name on a fake power supply"
echo "main-job: scratch folder $scratch"
echo "main-job: tovu-ps-feed rewrites $battery in step with the daemon's waits"
started=$(date +%s.%N)
started_ms=$(date +%s%3N)
# What the phone's screen would show: tovu-upower (when it was built, and a
# dbus-daemon and the upower client are there) on a bus of the job's own,
# never the machine's.
publisher="$build/upower/tovu-upower"
screen_bus="unix:path=$scratch/bus"
if [ -x "$publisher" ] && command -v dbus-daemon > /dev/null && command -v upower > /dev/null; then
    printf '<busconfig><type>system</type><listen>%s</listen><auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>\n' \
        "$screen_bus" > "$scratch/bus.conf"
    dbus-daemon --config-file="$scratch/bus.conf" --fork --print-pid > "$scratch/bus.pid"
    bus_pid=$(cat "$scratch/bus.pid")
    DBUS_SYSTEM_BUS_ADDRESS="$screen_bus" ASAN_OPTIONS="$asan_options" \
        "$publisher" --result-file "$status_file" --supply "$scratch" --battery battery --log "$log" \
        2> "$scratch/publisher.txt" &
    publisher_pid=$!
    for _ in $(seq 1 1000); do
        grep -q '^tovu-upower: serving' "$scratch/publisher.txt" && break
        running "$publisher_pid" || break
        sleep 0.01
    done
    grep -q '^tovu-upower: serving' "$scratch/publisher.txt" ||
        { echo "main-job: tovu-upower did not come up"; cat "$scratch/publisher.txt"; exit 1; }
    echo "main-job: tovu-upower serves org.freedesktop.UPower on a private bus ($scratch/bus)"
fi
"$feed" -a "$acks" -t "$ticks" -b "$shift_file" "$stream" "$battery" 2> "$scratch/feed.txt" &
feed_pid=$!
# The first line is in the folder before the daemon looks.
for _ in $(seq 1 500); do
    [ -e "$battery/status" ] && break
    running "$feed_pid" || break
    sleep 0.01
done
# The scratch folder may be on a disk: its syncs are skipped (the result
# file's two per estimate would cost a day twenty seconds; a phone keeps it
# on the tmpfs /run).
env LD_PRELOAD="$paced" ASAN_OPTIONS="$asan_options" \
    TOVU_TEST_ACKS="$acks" TOVU_TEST_TICKS="$ticks" TOVU_TEST_BOOTTIME_SHIFT="$shift_file" \
    TOVU_TEST_NO_SYNC=1 \
    "$tovu" -d -df "$battery" -lf "$log" -co "$config" -rf "$status_file" > "$console" 2>&1 ||
    { echo "main-job: foreground exited with status $?"; cat "$console"; exit 1; }
echo "main-job: foreground exited with status 0"

# The background process names itself in the result file of its first
# estimate.
for _ in $(seq 1 500); do
    pid=$(sed -n 's/^TOVU_PID=//p' "$status_file" 2>/dev/null) || true
    case "$pid" in ''|0|1|*[!0-9]*) pid="" ;; *) break ;; esac
    sleep 0.01
done
[ -n "$pid" ] || { echo "main-job: the daemon never published an estimate"; cat "$console"; exit 1; }

# The feed ends once the daemon waits after the last line: a minute, and a
# second more per hundred lines, is far beyond a loaded machine's time.
give_up=$((SECONDS + 60 + $(wc -l < "$stream") / 100))
while running "$feed_pid" && running "$pid" && [ "$SECONDS" -lt "$give_up" ]; do
    sleep 0.01
done
if running "$feed_pid"; then
    kill "$feed_pid" 2>/dev/null || true
    wait "$feed_pid" 2>/dev/null || true
    feed_pid=""
    if running "$pid"; then
        echo "main-job: the stream did not end in time although the daemon runs"
    else
        echo "main-job: the daemon stopped before the end of the stream"
    fi
    cat "$console"
    exit 1
fi
feed_status=0
wait "$feed_pid" || feed_status=$?
feed_pid=""
if [ "$feed_status" != 0 ]; then
    echo "main-job: tovu-ps-feed failed (status $feed_status)"
    cat "$scratch/feed.txt"
    exit 1
fi
# The screen, with the daemon's last estimate in the result file.
if [ -n "$publisher_pid" ]; then
    want=$(sed -n 's/^TOVU_PERCENT=//p' "$status_file")
    info=""
    shown=NO
    for _ in $(seq 1 500); do
        info=$(DBUS_SYSTEM_BUS_ADDRESS="$screen_bus" upower -i /org/freedesktop/UPower/devices/battery_battery)
        got=$(sed -n 's/^ *percentage: *\([0-9.e+-]*\)%$/\1/p' <<< "$info")
        if [ -n "$got" ] && awk -v a="$got" -v b="$want" 'BEGIN { d = a - (b < 0 ? 0 : b > 100 ? 100 : b); exit !(d < 1e-3 && d > -1e-3) }'; then
            shown=yes
            break
        fi
        sleep 0.01
    done
    read -r _ _ _ _ _ _ _ _ _ _ voltage_percent _ < <("$rows_tool" "$log" | grep -v '^#' | tail -n 1)
    publisher_ticks=$(awk '{ print $14 + $15 }' "/proc/$publisher_pid/stat")
    echo
    echo "--- on the screen: upower -i of Tovu's battery, from tovu-upower"
    grep -E '^ +(present|state|warning-level|energy|energy-full|energy-rate|percentage|icon-name):' <<< "$info"
    echo "kernel-style figure: ${voltage_percent} % (the terminal voltage's percentage, the last row's)"
    echo "screen shows the result file's percentage ($want): $shown"
    echo "publisher CPU:   $(awk -v t="$publisher_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }') s for the run's $(wc -l < "$log") estimates"
    [ "$shown" = yes ] || { echo "$info"; cat "$scratch/publisher.txt"; exit 1; }
fi
fi
kill -TERM "$pid" 2>/dev/null || true
# Not our child, so it cannot be waited for: poll until it is gone or a zombie
# awaiting its new parent.
while running "$pid"; do sleep 0.01; done
finished=$(date +%s.%N)
finished_ms=$(date +%s%3N)

echo
echo "--- console (first 3 and last 3 lines)"
head -n 3 "$console"
echo "..."
tail -n 3 "$console"
echo
echo "--- last rows of the log: index,timestamp,estimate V,estimate %,net A,charge A,discharge A,voltage V,voltage %,asleep"
tail -n 5 "$log"
echo
rows=$(wc -l < "$log")
# tovu-rows prints time, row, then the fields: index, timestamp, estimate,
# its percent, ...; for the truth timestamp, state of charge, open-circuit V.
read -r _ _ _ _ estimate percent _ < <("$rows_tool" "$log" | grep -v '^#' | tail -n 1)
echo "samples logged:  $rows (the seed measurement is not logged; the last row is the"
echo "                 measurement that was awaited when SIGTERM came)"
if [ "$mode" = character ]; then
    echo "result reports:  $(grep -c '^set_result' "$trace")"
else
    echo "result file:     $(grep -E '^TOVU_(PERCENT|BULK_VOLTAGE)=' "$status_file" | tr '\n' ' ')"
fi
echo "final estimate:  $estimate V, $percent %"
read -r _ _ _ soc ocv _ < <("$rows_tool" "$truth_file" | grep -v '^#' | tail -n 1)
echo "simulated truth: $ocv V open-circuit, $soc % state of charge ($(basename "$truth_file"))"
echo "elapsed:         $(awk "BEGIN { printf \"%.2f\", $finished - $started }") s"
if [ "$mode" = character ]; then
# Columns 2 and 5-10 come from the measurements alone: they must equal the
# bundled day log's, row for row.
if cut -d, -f1,2,5- "$log" | head -n "$(wc -l < "$reference")" \
        | cmp -s - <(cut -d, -f1,2,5- "$reference"); then
    echo "measured columns equal $reference_name: yes"
else
    echo "measured columns equal $reference_name: NO"
    exit 1
fi
else
check_power_supply_rows
fi
tail -n 1 "$console" | grep -qx "TOVU daemon exiting" || { echo "main-job: no clean exit"; exit 1; }

# A model fitted from the log the daemon just wrote, that log replayed with
# the fitted model, and the picture. The results stay in BUILD_DIR/main-job,
# since the scratch folder goes.
if [ "$mode" = character ]; then
    out="${TOVU_MAIN_OUT:-$build/main-job}"
else
    out="${TOVU_MAIN_OUT:-$build/main-job-power-supply}"
fi
mkdir -p "$out"
plot="$here/tools/report/tovu-plot"
accuracy="$build/tools/report/tovu-accuracy"
cp "$log" "$out/tovu.log"
echo
echo "--- fit: tovu -n LOG -co $config -wf"
if ! "$tovu" -n "$log" -co "$config" -wf > "$scratch/fit.txt"; then
    tail -c 2000 "$scratch/fit.txt"
    echo
    echo "main-job: the fit failed"
    exit 1
fi
# The spinner shares the summary's line.
grep -o 'Initial voltage: [^,]*, Rc: .*' "$scratch/fit.txt" || true
cp "$config" "$out/fitted.conf"
echo "fitted model:    $out/fitted.conf"
echo
echo "--- replay: tovu -l LOG -co $config"
"$tovu" -l "$log" -co "$config" > "$out/replay.cb"
echo "replay stream:   $out/replay.cb ($(wc -l < "$out/replay.cb") lines)"
# The scores and the picture pair rows with the truth by their timestamps.
# The power supply's rows carry the wall clock of the run, so they are
# scored through a copy of the log stamped with the stream's times, row k
# with line k + 1 (the seed line is not logged; the last row repeats the
# last line), as the character device stamps them.
stamped="$log"
if [ "$mode" = power-supply ]; then
    stamped="$out/stream-stamped.log"
    awk -F, -v OFS=, 'NR == FNR { t[FNR - 1] = $4; lines = FNR; next }
        { k = FNR < lines ? FNR : lines - 1; $2 = t[k]; print }' \
        <(tr ' ' , < "$stream") "$log" > "$stamped"
    echo "scored by row:   $stamped (the log with the stream's timestamps)"
fi
if [ -x "$accuracy" ]; then
    # Errors of the estimated percentage against the simulator's truth, in
    # percentage points: the daemon's own estimate (built-in model), then
    # the replay with the fitted model (paired through the log's timestamps).
    echo "accuracy against $(basename "$truth_file"):  rows, rms, max, mean (percentage points)"
    "$accuracy" "$stamped" "$truth_file" | sed -n 's/^all rows */  daemon, built-in model:  /p'
    "$accuracy" -t "$stamped" -p "$out/accuracy.png" -T "replay with the fitted model" \
        "$out/replay.cb" "$truth_file" > "$scratch/accuracy.txt"
    sed -n 's/^all rows */  replay, fitted model:    /p' "$scratch/accuracy.txt"
    echo "accuracy plot:   $out/accuracy.png"
fi
if ! drawn=$(TOVU_ROWS="$rows_tool" "$plot" -t "$stamped" -T "daemon log replayed with the fitted model" \
        -o "$out/replay.png" "$out/replay.cb"); then
    echo "$drawn"
    echo "main-job: the plot failed"
    exit 1
fi
echo
echo "main-job: picture: $out/replay.png"
