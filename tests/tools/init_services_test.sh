#!/usr/bin/env bash
# The OpenRC service script and the Android init service, as far as a
# machine without either can take them: their syntax, then the very command
# each would start, run on a fake power supply that tovu-ps-feed plays the
# tiny stream into. The process started must be the daemon itself (the
# supervisor follows it), write its log and result file, read the
# configuration without a warning and end with status 0 on SIGTERM.
#
#   tests/tools/init_services_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-init-test.XXXXXX")
feed_pid=""
daemon_pid=""
cleanup() {
    # Only the processes this test started, by the ids it holds.
    for p in $daemon_pid $feed_pid; do
        if [ "$p" -gt 1 ] 2>/dev/null && kill -0 "$p" 2>/dev/null; then
            kill -KILL "$p" 2>/dev/null
            wait "$p" 2>/dev/null
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "init_services_test: FAIL: $*"; failed=1; }

# wait_until SECONDS COMMAND...: polls COMMAND every 50 ms.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
rows_at_least() { [ -f "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ]; }
names_pid() { [ -f "$1" ] && grep -qx "TOVU_PID=$2" "$1"; }

# fake_class DIR: a power supply class with a mouse's battery first, then
# the phone's, fed from the tiny stream.
fake_class() {
    mkdir -p "$1/hid-mouse" "$1/battery" "$1/ac"
    echo Battery > "$1/hid-mouse/type"
    echo Device > "$1/hid-mouse/scope"
    echo 3700000 > "$1/hid-mouse/voltage_now"
    echo Mains > "$1/ac/type"
    echo Battery > "$1/battery/type"
    "$build/tools/emu/tovu-ps-feed" -p 200 "$src/examples/tiny.raw" "$1/battery" &
    feed_pid=$!
    wait_until 60 test -f "$1/battery/status" || fail "the feed wrote nothing"
}
stop_feed() {
    if [ -n "$feed_pid" ] && kill -0 "$feed_pid" 2>/dev/null; then kill -TERM "$feed_pid"; fi
    [ -z "$feed_pid" ] || wait "$feed_pid" 2>/dev/null
    feed_pid=""
}

# run_service NAME LOG RESULT COMMAND...: starts COMMAND as the supervisor
# would and checks what it does.
run_service() {
    local name=$1 log=$2 result=$3
    shift 3
    "$@" > "$work/$name.console" 2>&1 &
    daemon_pid=$!
    wait_until 60 names_pid "$result" "$daemon_pid" ||
        { cat "$work/$name.console"; fail "$name: no result file naming the started process"; }
    wait_until 60 rows_at_least "$log" 1 || fail "$name: no log row"
    kill -0 "$daemon_pid" 2>/dev/null || fail "$name: the started process ended"
    [ "$daemon_pid" -gt 1 ] && kill -TERM "$daemon_pid"
    wait "$daemon_pid"
    local status=$?
    daemon_pid=""
    [ "$status" -eq 0 ] || fail "$name: status $status after SIGTERM"
    grep -qx "TOVU daemon exiting" "$work/$name.console" || fail "$name: no clean stop"
    ! grep -q "Warning" "$work/$name.console" || fail "$name: $(grep Warning "$work/$name.console")"
    rows_at_least "$log" 2 || fail "$name: the awaited measurement was not logged"
    grep -q '^TOVU_CAPACITY=[0-9]' "$result" || fail "$name: no percentage in the result file"
}

# ---- OpenRC: /etc/init.d/tovu, run as openrc-run would, its helpers
# stood in for.
script=$src/dist/openrc/tovu
head -n 1 "$script" | grep -qx '#!/sbin/openrc-run' || fail "openrc: not an openrc-run script"
sh -n "$script" || fail "openrc: syntax"
sh -n "$src/dist/openrc/tovu.confd" || fail "openrc: conf.d syntax"
if command -v shellcheck > /dev/null; then
    # Variables set for openrc-run and RC_SVCNAME set by it are no faults.
    shellcheck -s sh -e SC2034,SC2154 "$script" || fail "openrc: shellcheck"
fi
mkdir -p "$work/openrc"
fake_class "$work/openrc/class"
cp "$src/examples/tovu.conf" "$work/openrc/tovu.conf"
openrc_out=$(
    ebegin() { :; }
    eend() { return "${1:-0}"; }
    eerror() { echo "eerror: $*"; }
    checkpath() {
        while [ $# -gt 0 ]; do
            case $1 in -d) ;; -m|-o) shift ;; *) mkdir -p "$1" ;; esac
            shift
        done
    }
    supervise-daemon() { echo "supervise-daemon $*"; }
    RC_SVCNAME=tovu
    tovu_binary=$build/tovu
    tovu_config=$work/openrc/tovu.conf
    tovu_power_supply_class=$work/openrc/class
    tovu_state_dir=$work/openrc/lib
    tovu_runtime_dir=$work/openrc/run
    # shellcheck disable=SC1090
    . "$script"
    echo "supervisor=$supervisor respawn=$respawn_max/$respawn_period/$respawn_delay retry=$retry"
    start_pre || echo "start_pre failed"
    echo "command=$command $command_args"
    reload
)
echo "$openrc_out" | grep -qx "supervisor=supervise-daemon respawn=5/300/10 retry=TERM/15/KILL/5" ||
    fail "openrc: supervision: $openrc_out"
echo "$openrc_out" | grep -qx "supervise-daemon tovu --signal HUP" || fail "openrc: reload is no SIGHUP"
command_line=$(echo "$openrc_out" | sed -n 's/^command=//p')
expected="$build/tovu -d -fg -co $work/openrc/tovu.conf -df $work/openrc/class/battery -rf $work/openrc/run/status"
expected="$expected -lf $work/openrc/lib/tovu.log -sf $work/openrc/lib/state -lt 86400000 -lb 16777216"
[ "$command_line" = "$expected " ] || fail "openrc: command: $command_line"
[ -d "$work/openrc/lib" ] && [ -d "$work/openrc/run" ] || fail "openrc: folders not made"
# shellcheck disable=SC2086
run_service openrc "$work/openrc/lib/tovu.log" "$work/openrc/run/status" $command_line
stop_feed

# No battery in the class: the start is refused with the reason.
mkdir -p "$work/openrc/none/ac" && echo Mains > "$work/openrc/none/ac/type"
none_out=$(
    eerror() { echo "eerror: $*"; }
    checkpath() { :; }
    tovu_power_supply_class=$work/openrc/none
    # shellcheck disable=SC1090
    . "$script"
    start_pre || echo "start_pre failed"
)
echo "$none_out" | grep -q "^eerror: No battery in $work/openrc/none" || fail "openrc: no battery: $none_out"
echo "$none_out" | grep -qx "start_pre failed" || fail "openrc: started without a battery"

# ---- Android: init's language, then the service's command with the
# phone's paths moved into the scratch folder.
rc=$src/dist/android/tovu.rc
/usr/bin/python3 - "$rc" > "$work/android.cmd" <<'EOF' || fail "android: $(cat "$work/android.cmd")"
import re, sys
SERVICE_OPTIONS = {"class", "user", "group", "seclabel", "oneshot", "disabled", "critical",
                   "capabilities", "oom_score_adjust", "restart_period", "stdio_to_kmsg",
                   "task_profiles", "timeout_period", "writepid", "shutdown", "socket", "file"}
ACTIONS = {"mkdir", "chown", "chmod", "start", "stop", "write", "setprop", "exec", "symlink"}
made, service, errors, section = [], None, [], None
for number, line in enumerate(open(sys.argv[1]), 1):
    text = line.rstrip("\n")
    if not text.strip() or text.lstrip().startswith("#"):
        continue
    words = text.split()
    if not text[0].isspace():
        section = words[0]
        if section == "on" and len(words) >= 2:
            continue
        if section == "service" and len(words) >= 3 and re.match(r"^[A-Za-z0-9_.-]+$", words[1]) \
                and words[2].startswith("/"):
            service = words[2:]
            continue
        errors.append("line %d: not a section: %s" % (number, text))
    elif section == "on":
        if words[0] not in ACTIONS:
            errors.append("line %d: unknown command %s" % (number, words[0]))
        if words[0] == "mkdir":
            made.append(words[1])
            if len(words) > 2 and not re.match(r"^0[0-7]{3}$", words[2]):
                errors.append("line %d: mode %s" % (number, words[2]))
    elif section == "service":
        if words[0] not in SERVICE_OPTIONS:
            errors.append("line %d: unknown service option %s" % (number, words[0]))
    else:
        errors.append("line %d: outside a section" % number)
if service is None:
    errors.append("no service")
else:
    # Every file the service writes lies in a folder the .rc makes.
    for arg in service:
        if arg.startswith("/data/") and not any(arg.startswith(m + "/") for m in made):
            errors.append("%s: its folder is not made" % arg)
for e in errors:
    print(e)
if errors:
    sys.exit(1)
print(" ".join(service))
EOF
android_cmd=$(cat "$work/android.cmd")
case $android_cmd in
    "/system/bin/tovu -d -fg "*) ;;
    *) fail "android: the service is not the foreground daemon: $android_cmd" ;;
esac
mkdir -p "$work/android/data/tovu"
fake_class "$work/android/class"
cp "$src/examples/tovu.conf" "$work/android/data/tovu/tovu.conf"
moved=$(echo "$android_cmd" | sed -e "s|^/system/bin/tovu|$build/tovu|" \
                                  -e "s|/data/|$work/android/data/|g" \
                                  -e "s|/sys/class/power_supply/|$work/android/class/|g")
# shellcheck disable=SC2086
run_service android "$work/android/data/tovu/tovu.log" "$work/android/data/tovu/status" $moved
stop_feed

# ---- The tarball for phones without a package manager: every service file
# in it, the program runs with the configuration beside it.
"$src/tools/tarball.sh" "$build/tovu" 0.0 test "$work/tar" > /dev/null || fail "tarball"
tar -tzf "$work/tar/tovu-0.0-test.tar.gz" | sort > "$work/tar/listing"
for f in bin/tovu etc/tovu.conf openrc/tovu openrc/tovu.confd android/tovu.rc systemd/tovu.service \
         systemd/power-supply.conf man/tovu.1; do
    grep -qx "tovu-0.0-test/$f" "$work/tar/listing" || fail "tarball: no $f"
done
tar -C "$work/tar" -xzf "$work/tar/tovu-0.0-test.tar.gz"
cmp -s "$work/tar/tovu-0.0-test/openrc/tovu" "$script" || fail "tarball: openrc/tovu"
cmp -s "$work/tar/tovu-0.0-test/android/tovu.rc" "$rc" || fail "tarball: android/tovu.rc"
[ -x "$work/tar/tovu-0.0-test/openrc/tovu" ] || fail "tarball: openrc/tovu not executable"
(cd "$work/tar/tovu-0.0-test" && bin/tovu -co etc/tovu.conf -v) > "$work/tar/version" 2>&1
grep -qx "[0-9.]*[a-z]*" "$work/tar/version" || fail "tarball: bin/tovu -v: $(cat "$work/tar/version")"

[ "$failed" -eq 0 ] && echo "init_services_test: OpenRC and Android services as expected"
exit "$failed"
