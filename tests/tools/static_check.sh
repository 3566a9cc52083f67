#!/usr/bin/env bash
# Checks of what goes onto a phone: the replays' bytes, the static binary and
# the Debian package. Run by CTest and by tools/package.sh.
#
#   static_check.sh replay  ARCH BINARY          -l/-ln of examples/day.log as on x86-64
#   static_check.sh binary  ARCH BINARY          static, stripped, runs with no target library
#   static_check.sh calibrator ARCH BINARY       tovu-calibrate static and stripped
#   static_check.sh package ARCH DEB BINARY      the tovu package's fields and files
#   static_check.sh debs    ARCH BUILD BINARY    makes the packages of BUILD in a scratch
#                                                folder (tools/package.sh debs), then as
#                                                "package"
#
# ARCH is Debian's name (amd64, arm64, armhf). Target binaries of another
# architecture run under qemu-user; with the static qemu and root, the static
# binary runs in an empty chroot, which proves that it needs nothing there.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)

# sha256 of what the x86-64 build prints for examples/day.log under the
# example configuration (the built-in defaults). Replays print six decimals
# and must give the same bytes on every architecture.
day_l_sha256=f182641497306c865623e87a862f8393821cd5f2a77ef123e3475777fbd92127
day_ln_sha256=c3a3b29b0ff44578dcd871c12151573daf3ce25745b9c6760dbcf9a853328899

fail() { echo "static_check: FAIL: $*"; exit 1; }
note() { echo "static_check: $*"; }

[ $# -ge 3 ] || { sed -n '5,11p' "$0"; exit 2; }
mode=$1
arch=$2
case $arch in
    amd64) machine="Advanced Micro Devices X86-64" class=ELF64 qemu="" ;;
    arm64) machine="AArch64" class=ELF64 qemu=qemu-aarch64 ;;
    armhf) machine="ARM" class=ELF32 qemu=qemu-arm ;;
    *) fail "unknown architecture $arch" ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovu-static-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# run BINARY ARGS...: a target binary, under the emulator when it is foreign.
run() {
    if [ -n "$qemu" ]; then "$qemu" "$@"; else "$@"; fi
}

# replays DIR PREFIX...: -l and -ln of day.log, with the command PREFIX run
# from DIR, into $scratch/day.l and day.ln; compares with x86-64's digests.
replays() {
    local dir=$1
    shift
    (cd "$dir" && "$@" -co tovu.conf -l day.log) > "$scratch/day.l"
    (cd "$dir" && "$@" -co tovu.conf -ln day.log) > "$scratch/day.ln"
    [ "$(wc -l < "$scratch/day.l")" -eq 17279 ] || fail "-l printed $(wc -l < "$scratch/day.l") lines"
    [ "$(wc -l < "$scratch/day.ln")" -eq 17277 ] || fail "-ln printed $(wc -l < "$scratch/day.ln") lines"
    local l ln
    l=$(sha256sum < "$scratch/day.l" | cut -d' ' -f1)
    ln=$(sha256sum < "$scratch/day.ln" | cut -d' ' -f1)
    [ "$l" = "$day_l_sha256" ] || fail "-l bytes differ from x86-64's (sha256 $l)"
    [ "$ln" = "$day_ln_sha256" ] || fail "-ln bytes differ from x86-64's (sha256 $ln)"
}

# A folder holding only the program and its inputs.
data_root() {
    local root=$scratch/root
    mkdir -p "$root"
    cp "$1" "$root/tovu"
    cp "$src/examples/day.log" "$src/examples/tovu.conf" "$root/"
    echo "$root"
}

check_replay() {
    local bin
    bin=$(readlink -f "$1")
    replays "$(data_root "$bin")" run "$bin"
    note "$arch replays of day.log: same bytes as x86-64"
}

check_binary() {
    local bin=$1
    if command -v file > /dev/null; then note "$(file -b "$bin")"; fi
    readelf -hW "$bin" | grep -q "Class: *$class\$" || fail "not $class"
    readelf -hW "$bin" | grep -q "Machine: *$machine\$" || fail "not built for $machine"
    if [ "$arch" = armhf ]; then
        readelf -hW "$bin" | grep -q "hard-float ABI" || fail "not the hard-float ABI"
    fi
    if readelf -lW "$bin" | grep -q "INTERP"; then fail "has a program interpreter"; fi
    if readelf -dW "$bin" | grep -q "(NEEDED)"; then fail "needs shared libraries"; fi
    if readelf -SW "$bin" | grep -Eq "\.symtab|\.debug_"; then fail "not stripped"; fi
    note "$arch: no interpreter, no shared library, stripped, $(stat -c %s "$bin") bytes"

    readme_size "$bin" tovu

    local root
    root=$(data_root "$bin")
    local static_qemu=""
    [ -n "$qemu" ] && static_qemu=$(command -v "$qemu-static" || true)
    if [ "$(id -u)" -eq 0 ] && { [ -z "$qemu" ] || [ -n "$static_qemu" ]; }; then
        # Nothing but the program, its inputs and (foreign) the static
        # emulator: no loader, no library, no sysroot to fall back on.
        if [ -n "$qemu" ]; then
            cp "$static_qemu" "$root/qemu"
            replays "$root" chroot "$root" /qemu /tovu
        else
            replays "$root" chroot "$root" /tovu
        fi
        note "$arch static replays in an empty chroot: same bytes as x86-64"
    else
        # Without root or a static emulator: the plain emulator, no -L.
        replays "$root" run "$root/tovu"
        note "$arch static replays (no chroot: needs root and $qemu-static): same bytes as x86-64"
    fi
}

# readme_size BINARY PROGRAM: the README's static sizes table has a column
# per program (its header cell `PROGRAM`) and a row per architecture (its
# second cell `ARCH`); with TOVU_CHECK_README_SIZE=1 (the release build
# type, as tools/package.sh builds it) a size that is not the binary's
# fails, naming the figure to write and its cell.
readme_size() {
    local bin=$1 program=$2
    [ "${TOVU_CHECK_README_SIZE:-0}" = 1 ] || return 0
    local size stated figure
    size=$(stat -c %s "$bin")
    figure=$(echo "$size" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')
    stated=$(awk -F' [|] ' -v arch="\`$arch\`" -v program="\`$program\`" '
        /^[|] Architecture [|] / { column = 0; for (i = 1; i <= NF; ++i) if (index($i, program) == 1) column = i; next }
        column && $2 == arch { v = $column; if (v !~ /^[0-9,]+ bytes/) v = ""; sub(/ bytes.*/, "", v); gsub(/,/, "", v); print v; exit }
    ' "$src/README.md")
    local cell="README.md's static sizes table (Install on a phone), row \`$arch\`, column \`$program\`"
    [ -n "$stated" ] || fail "$cell states no size: write $figure bytes there"
    [ "$stated" = "$size" ] ||
        fail "$cell states $stated bytes, the binary has $size: write $figure bytes there"
    note "$arch $program: the size README.md states"
}

# The calibrator: static and stripped as tovu is, of the size the README states.
check_calibrator() {
    local bin=$1
    readelf -hW "$bin" | grep -q "Machine: *$machine\$" || fail "tovu-calibrate: not built for $machine"
    if readelf -lW "$bin" | grep -q "INTERP"; then fail "tovu-calibrate: has a program interpreter"; fi
    if readelf -dW "$bin" | grep -q "(NEEDED)"; then fail "tovu-calibrate: needs shared libraries"; fi
    if readelf -SW "$bin" | grep -Eq "\.symtab|\.debug_"; then fail "tovu-calibrate: not stripped"; fi
    note "$arch tovu-calibrate: no interpreter, no shared library, stripped, $(stat -c %s "$bin") bytes"
    readme_size "$bin" tovu-calibrate
}

check_package() {
    local deb=$1 bin=$2
    # The package's version is the one its binary prints.
    local version
    version=$(run "$bin" -co "$src/examples/tovu.conf" -v)
    [ -n "$version" ] || fail "the binary prints no version"
    dpkg-deb -I "$deb" control
    [ "$(dpkg-deb -f "$deb" Package)" = tovu ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
    # The binary is static: it depends on no package.
    for field in Depends Pre-Depends; do
        [ -z "$(dpkg-deb -f "$deb" "$field")" ] || fail "$field: $(dpkg-deb -f "$deb" "$field")"
    done

    # Exactly these files, owned by root, the binary executable (further
    # units of the component may follow, each with its manual page).
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort > "$scratch/listing"
    printf '%s\n' \
        "-rw-r--r-- root/root ./etc/tovu.conf" \
        "-rw-r--r-- root/root ./usr/lib/systemd/system/tovu.service" \
        "-rw-r--r-- root/root ./usr/share/doc/tovu/changelog.gz" \
        "-rw-r--r-- root/root ./usr/share/doc/tovu/copyright" \
        "-rw-r--r-- root/root ./usr/lib/systemd/system/tovu-calibrate.service" \
        "-rw-r--r-- root/root ./usr/lib/systemd/system/tovu-calibrate.timer" \
        "-rwxr-xr-x root/root ./usr/bin/tovu-calibrate" \
        "-rw-r--r-- root/root ./usr/share/doc/tovu/examples/tovu.conf" \
        "-rw-r--r-- root/root ./usr/share/lintian/overrides/tovu" \
        "-rw-r--r-- root/root ./usr/share/man/man1/tovu.1.gz" \
        "-rw-r--r-- root/root ./usr/share/man/man1/tovu-calibrate.1.gz" \
        "-rw-r--r-- root/root ./usr/share/tovu/power-supply.conf" \
        "-rw-r--r-- root/root ./usr/share/tovu/calibrate-power-supply.conf" \
        "-rwxr-xr-x root/root ./usr/bin/tovu" | sort > "$scratch/expected"
    comm -23 "$scratch/expected" "$scratch/listing" > "$scratch/missing"
    [ ! -s "$scratch/missing" ] || { cat "$scratch/missing"; fail "package files missing"; }

    # Unpacked into a scratch root: the files are the project's own.
    local root=$scratch/unpacked
    dpkg -x "$deb" "$root"
    cmp "$bin" "$root/usr/bin/tovu" || fail "the packaged binary is not the static one"
    for page in tovu tovu-calibrate; do
        gzip -dc "$root/usr/share/man/man1/$page.1.gz" | cmp - "$src/doc/$page.1" || fail "manual page $page.1"
    done
    cmp "$src/examples/tovu.conf" "$root/etc/tovu.conf" || fail "/etc/tovu.conf"
    cmp "$src/examples/tovu.conf" "$root/usr/share/doc/tovu/examples/tovu.conf" || fail "example"
    cmp "$src/dist/debian/copyright" "$root/usr/share/doc/tovu/copyright" || fail "copyright"
    dpkg-deb -f "$deb" Maintainer | grep -vq localhost || fail "placeholder maintainer"
    # Under /usr the unit and the drop-in name the packaged binary unchanged.
    cmp "$src/dist/tovu.service" "$root/usr/lib/systemd/system/tovu.service" || fail "unit"
    for unit in tovu-calibrate.service tovu-calibrate.timer; do
        cmp "$src/dist/$unit" "$root/usr/lib/systemd/system/$unit" || fail "$unit"
    done
    cmp "$src/examples/tovu-power-supply.conf" "$root/usr/share/tovu/power-supply.conf" || fail "drop-in"
    cmp "$src/examples/tovu-calibrate-power-supply.conf" "$root/usr/share/tovu/calibrate-power-supply.conf" ||
        fail "the calibrator's drop-in"
    [ "$(run "$root/usr/bin/tovu" -co "$root/etc/tovu.conf" -v)" = "$version" ] ||
        fail "the unpacked binary does not run"
    note "$arch package: fields and files as expected"

    # Installed and removed by dpkg in a root of its own (dpkg wants root).
    if [ "$(id -u)" -eq 0 ]; then
        local dpkg_root=$scratch/dpkg-root
        mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/log"
        touch "$dpkg_root/var/lib/dpkg/status"
        # The scripts run outside the root with DPKG_ROOT naming it (the
        # root holds no shell); with no running systemd there they touch
        # no service.
        dpkg --root="$dpkg_root" --log="$dpkg_root/var/log/dpkg.log" --force-architecture --force-script-chrootless -i "$deb" \
            > "$scratch/dpkg.out" 2>&1 ||
            { cat "$scratch/dpkg.out"; fail "dpkg --root -i"; }
        dpkg --root="$dpkg_root" -s tovu | grep -qx "Status: install ok installed" || fail "dpkg -s"
        for f in /usr/bin/tovu /usr/share/man/man1/tovu.1.gz /usr/lib/systemd/system/tovu.service \
                 /etc/tovu.conf; do
            [ -f "$dpkg_root$f" ] || fail "dpkg --root did not install $f"
        done
        dpkg --root="$dpkg_root" --log="$dpkg_root/var/log/dpkg.log" --force-script-chrootless -r tovu > "$scratch/dpkg.out" 2>&1 ||
            { cat "$scratch/dpkg.out"; fail "dpkg --root -r"; }
        [ ! -e "$dpkg_root/usr/bin/tovu" ] || fail "dpkg -r left the binary"
        note "$arch package: installs into and leaves a scratch root with dpkg --root"
    fi
}

case $mode in
    replay) check_replay "$3" ;;
    binary) check_binary "$3" ;;
    calibrator) check_calibrator "$3" ;;
    package) [ $# -eq 4 ] || fail "package needs DEB and BINARY"; check_package "$3" "$4" ;;
    debs)
        [ $# -eq 4 ] || fail "debs needs BUILD and BINARY"
        "$src/tools/package.sh" debs "$3" "$scratch/debs" > "$scratch/debs.out" 2>&1 ||
            { cat "$scratch/debs.out"; fail "tools/package.sh debs"; }
        debs=("$scratch"/debs/tovu_*.deb)
        [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single tovu package"
        check_package "${debs[0]}" "$4"
        ;;
    *) fail "unknown mode $mode" ;;
esac
