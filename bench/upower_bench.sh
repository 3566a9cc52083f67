#!/bin/sh
# tovu-upower's costs per estimate, on a private bus (never the machine's):
# COUNT records (default 5000) are renamed into place one by one, each after
# the previous one's PropertiesChanged reached a client. Prints the latency
# from the rename to the signal (median, 90th percentile, maximum), the
# publisher's CPU time (user + system) per estimate, its wakeups (context
# switches) per estimate and its peak resident memory.
#
#   bench/upower_bench.sh BUILD_DIR [COUNT]
set -eu
build=$1 count=${2:-5000}
publisher="${TOVU_BENCH_PUBLISHER:-$build/upower/tovu-upower}"
client="$build/bench/upower_signal_latency"
scratch=$(mktemp -d)
bus_pid="" publisher_pid="" holder_pid=""
cleanup() {
    for p in $publisher_pid $holder_pid $bus_pid; do kill "$p" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/supply/battery" "$scratch/supply/ac" "$scratch/run"
for f in type:Battery voltage_now:3900000 cycle_count:17 technology:Li-ion manufacturer:ACME; do
    echo "${f#*:}" > "$scratch/supply/battery/${f%%:*}"
done
echo Mains > "$scratch/supply/ac/type"
echo 0 > "$scratch/supply/ac/online"
printf '<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>\n' \
    "$scratch" > "$scratch/bus.conf"
dbus-daemon --config-file="$scratch/bus.conf" --fork --print-pid > "$scratch/bus.pid"
bus_pid=$(cat "$scratch/bus.pid")
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/bus"
export DBUS_SYSTEM_BUS_ADDRESS
sleep 600 &
holder_pid=$!
"$publisher" --result-file "$scratch/run/status" --supply "$scratch/supply" --log "$scratch/none.log" \
    2> "$scratch/publisher.txt" &
publisher_pid=$!
i=0
touch "$scratch/publisher.txt"
until grep -q '^tovu-upower: serving' "$scratch/publisher.txt"; do
    i=$((i + 1)); [ $i -lt 1000 ] || { cat "$scratch/publisher.txt"; exit 1; }
    sleep 0.01
done

# Fields 14 and 15 of /proc/PID/stat: user and system time in clock ticks.
cpu() { awk '{ print $14 + $15 }' "/proc/$publisher_pid/stat"; }
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$publisher_pid/status"; }
cpu0=$(cpu) sw0=$(switches)
"$client" "$scratch/run/status" "$count" "$holder_pid"
cpu1=$(cpu) sw1=$(switches)
hz=$(getconf CLK_TCK)
awk -v c="$((cpu1 - cpu0))" -v hz="$hz" -v n="$count" -v s="$((sw1 - sw0))" 'BEGIN {
    printf "publisher cpu_us_per_estimate %.1f voluntary_wakeups_per_estimate %.3f\n", c / hz * 1e6 / n, s / n }'
grep -E '^(VmHWM|VmRSS|RssAnon|RssFile)' "/proc/$publisher_pid/status" | tr -s ' \t' ' '
