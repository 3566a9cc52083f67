#!/usr/bin/env bash
# The Debian packages of a build, installed, upgraded, removed and purged by
# dpkg in scratch roots, with a fake power supply class under each root's
# /sys and the service manager's commands recorded by stand-ins:
#   - an install sets up the power supply drop-ins of the daemon and of the
#     calibrator for the machine's battery (not for a mouse's), enables and
#     starts the service and the calibrator's timer, and every unit it
#     installs passes systemd-analyze verify in that root;
#   - the installed tovu reads the installed /etc/tovu.conf: its -l prints
#     no warning line, the same rows as the built-in defaults give;
#   - an upgrade restarts the service and keeps a fitted configuration and
#     an administrator's drop-in; a removal stops it and keeps both; a purge
#     removes them, the logs and the generated drop-in;
#   - a machine without a battery gets neither drop-in.
#
#   tests/tools/package_test.sh SOURCE_DIR BUILD_DIR
# Needs root (dpkg --root, chroot); skipped (77) without.
set -uo pipefail
src=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "package_test: needs root (dpkg --root)"; exit 77; }
for tool in dpkg dpkg-deb dpkg-shlibdeps chroot; do
    command -v "$tool" > /dev/null || { echo "package_test: $tool missing"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "package_test: FAIL: $*"; failed=1; }

"$src/tools/package.sh" debs "$build" "$work/debs" > "$work/debs.out" 2>&1 ||
    { cat "$work/debs.out"; echo "package_test: FAIL: the packages were not built"; exit 1; }
tovu_deb=$(echo "$work"/debs/tovu_*.deb)
tools_deb=$(echo "$work"/debs/tovu-tools_*.deb)
[ -f "$tovu_deb" ] && [ -f "$tools_deb" ] || { ls "$work/debs"; echo "package_test: FAIL: tovu, tovu-tools"; exit 1; }

# The next version of tovu: the same package, its version raised.
mkdir -p "$work/next"
dpkg-deb -R "$tovu_deb" "$work/next/tree"
version=$(dpkg-deb -f "$tovu_deb" Version)
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/tree/DEBIAN/control"
next_deb=$work/next/tovu_next.deb
dpkg-deb --root-owner-group --build "$work/next/tree" "$next_deb" > /dev/null

# Stand-ins for the service manager: they only record their arguments.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" > "$work/bin/$tool"
    chmod 755 "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"

# new_root NAME: an empty dpkg database and a running service manager.
new_root() {
    local root=$work/$1
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" \
             "$root/run/systemd/system" "$root/sys/class/power_supply" "$root/tmp"
    touch "$root/var/lib/dpkg/status"
    echo "$root"
}
# supply ROOT NAME TYPE [SCOPE]: a folder of the fake power supply class.
supply() {
    local dir=$1/sys/class/power_supply/$2
    mkdir -p "$dir"
    echo "$3" > "$dir/type"
    [ -z "${4:-}" ] || echo "$4" > "$dir/scope"
}
# pkg ROOT ARGS...: dpkg on ROOT, its scripts run outside a chroot with
# DPKG_ROOT naming the root.
pkg() {
    local root=$1
    shift
    : > "$work/calls"
    # Its log in the root too: dpkg writes the machine's own otherwise.
    dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends "$@" \
        > "$work/dpkg.out" 2>&1 ||
        { cat "$work/dpkg.out"; fail "dpkg $*"; }
}
called() { grep -qxF "$1" "$work/calls" || { cat "$work/calls"; fail "not called: $1"; }; }
not_called() { ! grep -q "$1" "$work/calls" || { cat "$work/calls"; fail "called: $1"; }; }

root=$(new_root phone)
supply "$root" AC Mains
supply "$root" BAT0 Battery Device      # a wireless mouse's
supply "$root" BAT1 Battery

# Install.
pkg "$root" -i "$tovu_deb" "$tools_deb"
for f in /usr/bin/tovu /usr/share/man/man1/tovu.1.gz /usr/lib/systemd/system/tovu.service \
         /usr/share/doc/tovu/copyright /usr/share/doc/tovu/changelog.gz /etc/tovu.conf \
         /usr/bin/tovu-plot /usr/bin/tovu-accuracy /usr/libexec/tovu/tovu-rows \
         /usr/share/man/man1/tovu-plot.1.gz /usr/share/doc/tovu-tools/copyright \
         /usr/bin/tovu-calibrate /usr/share/man/man1/tovu-calibrate.1.gz \
         /usr/lib/systemd/system/tovu-calibrate.timer; do
    [ -f "$root$f" ] || fail "not installed: $f"
done
cmp -s "$root/etc/tovu.conf" "$src/examples/tovu.conf" || fail "/etc/tovu.conf is not the defaults"
dpkg-query --root="$root" -W -f='${Conffiles}\n' tovu | grep -q '^ /etc/tovu.conf ' ||
    fail "/etc/tovu.conf is no conffile"
drop_in=$root/etc/systemd/system/tovu.service.d/power-supply.conf
grep -q -- "-df /sys/class/power_supply/BAT1 " "$drop_in" || fail "the drop-in does not name BAT1"
grep -qx "ConditionPathExists=/sys/class/power_supply/BAT1/type" "$drop_in" || fail "drop-in condition"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tovu.service" ] || fail "tovu.service not enabled"
called "systemctl --system daemon-reload"
called "deb-systemd-invoke start tovu.service"
# The calibrator learns from the daemon's files: its drop-in names the same
# battery, result file and log as the daemon's, and its timer runs.
cal_drop_in=$root/etc/systemd/system/tovu-calibrate.service.d/power-supply.conf
grep -q -- "-df /sys/class/power_supply/BAT1 " "$cal_drop_in" || fail "the calibrator's drop-in does not name BAT1"
for option in "-rf [^ ]*" "-lf [^ ]*"; do
    daemon=$(grep '^ExecStart=/' "$drop_in" | grep -o -- "$option")
    [ -n "$daemon" ] && grep '^ExecStart=/' "$cal_drop_in" | grep -q -- "$daemon\( \|\$\)" ||
        fail "the calibrator's drop-in does not give the daemon's ${option%% *} ($daemon)"
done
[ -L "$root/etc/systemd/system/timers.target.wants/tovu-calibrate.timer" ] || fail "tovu-calibrate.timer not enabled"
called "deb-systemd-invoke start tovu-calibrate.timer"

# Every unit the packages installed, with the drop-in in force, as systemd
# reads it in that root: there with systemd's own units and the kill that
# the reload runs, as on a phone.
if command -v systemd-analyze > /dev/null; then
    mkdir -p "$root/usr/bin"
    ln -s usr/bin "$root/bin"
    cp /usr/bin/kill "$root/usr/bin/kill"
    cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
    units=$(dpkg --root="$root" -L tovu tovu-tools | grep '^/usr/lib/systemd/system/[^/]*\.[a-z]*$')
    [ -n "$units" ] || fail "no unit installed"
    for unit in $units; do
        systemd-analyze verify --root="$root" --man=no "$unit" > "$work/verify.out" 2>&1 ||
            { cat "$work/verify.out"; fail "systemd-analyze verify $unit"; }
        [ ! -s "$work/verify.out" ] || { cat "$work/verify.out"; fail "systemd-analyze verify $unit warns"; }
    done
    # The drop-in is read: the unit's start line is the drop-in's.
    for unit in tovu tovu-calibrate; do
        systemd-analyze cat-config --root="$root" "systemd/system/$unit.service.d/power-supply.conf" \
            > "$work/cat.out" 2>&1 || { cat "$work/cat.out"; fail "systemd-analyze cat-config $unit's drop-in"; }
    done
else
    echo "package_test: systemd-analyze missing: units not verified"
fi

# The installed program with the installed configuration: run in the root,
# where /etc is the package's. A dynamic build brings its libraries along;
# a sanitized one cannot run there (its runtime wants /proc).
bin=$root/usr/bin/tovu
if ldd "$bin" 2>/dev/null | grep -q 'libasan\|libubsan'; then
    echo "package_test: sanitized build: the installed tovu is not run in the root"
else
    for lib in $(ldd "$bin" 2>/dev/null | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$lib")"
        cp -n "$lib" "$root$lib"
    done
    cp "$src/examples/tiny.log" "$root/tmp/tiny.log"
    chroot "$root" /usr/bin/tovu -l /tmp/tiny.log > "$work/installed.l" 2>&1 || fail "installed tovu -l"
    if grep -q '^Warning' "$work/installed.l"; then fail "installed tovu -l warns: $(head -n 1 "$work/installed.l")"; fi
    (cd "$src/examples" && "$build/tovu" -co tovu.conf -l tiny.log) > "$work/built.l" 2>&1
    cmp -s "$work/installed.l" "$work/built.l" || fail "installed tovu -l differs from the defaults' rows"
    [ -s "$work/installed.l" ] || fail "installed tovu -l printed nothing"
fi

# A fitted model and an administrator's own drop-in survive an upgrade.
echo "ct=3.0,3.5,3.6,3.7,3.9,4.1,4.2,4.25,4.35" >> "$root/etc/tovu.conf"
cp "$root/etc/tovu.conf" "$work/fitted.conf"
sed -i 1d "$drop_in"
cp "$drop_in" "$work/own-drop-in.conf"
mkdir -p "$root/var/lib/tovu" && echo row > "$root/var/lib/tovu/tovu.log"
pkg "$root" -i "$next_deb"
dpkg-query --root="$root" -W -f='${Version}' tovu | grep -qx "$version+1" || fail "not upgraded"
called "deb-systemd-invoke restart tovu.service"
not_called "deb-systemd-invoke stop"
cmp -s "$root/etc/tovu.conf" "$work/fitted.conf" || fail "the upgrade replaced the fitted configuration"
cmp -s "$drop_in" "$work/own-drop-in.conf" || fail "the upgrade replaced the administrator's drop-in"

# Removal stops the service and keeps the configuration and the logs.
pkg "$root" -r tovu
called "deb-systemd-invoke stop tovu.service"
[ ! -e "$bin" ] || fail "dpkg -r left the binary"
cmp -s "$root/etc/tovu.conf" "$work/fitted.conf" || fail "dpkg -r removed the configuration"
[ -f "$root/var/lib/tovu/tovu.log" ] || fail "dpkg -r removed the log"

# A purge removes what is left, its own drop-in; an administrator's stays.
pkg "$root" -P tovu
[ ! -e "$root/etc/tovu.conf" ] || fail "the purge left /etc/tovu.conf"
[ ! -e "$root/var/lib/tovu" ] || fail "the purge left /var/lib/tovu"
[ -f "$drop_in" ] || fail "the purge removed the administrator's drop-in"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/tovu.service" ] || fail "the purge left the enable link"
pkg "$root" -P tovu-tools
[ ! -e "$root/usr/bin/tovu-plot" ] || fail "the purge left tovu-plot"

[ ! -e "$cal_drop_in" ] || fail "the purge left the calibrator's generated drop-in"

# Installed again, the generated drop-ins go with the purge.
rm "$drop_in"
pkg "$root" -i "$tovu_deb"
[ -f "$drop_in" ] && [ -f "$cal_drop_in" ] || fail "no drop-ins at the second install"
pkg "$root" -P tovu
[ ! -e "$root/etc/systemd/system/tovu.service.d" ] || fail "the purge left the generated drop-in"
[ ! -e "$root/etc/systemd/system/tovu-calibrate.service.d" ] || fail "the purge left the calibrator's drop-in"

# No battery: no drop-in, and one generated before goes at the next configure.
root=$(new_root desk)
supply "$root" AC Mains
pkg "$root" -i "$tovu_deb"
[ ! -e "$root/etc/systemd/system/tovu.service.d" ] || fail "a drop-in without a battery"
[ ! -e "$root/etc/systemd/system/tovu-calibrate.service.d" ] || fail "a calibrator's drop-in without a battery"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tovu.service" ] || fail "desk: not enabled"

[ "$failed" -eq 0 ] && echo "package_test: install, upgrade, removal and purge as expected"
exit "$failed"
