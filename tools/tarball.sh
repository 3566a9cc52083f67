#!/usr/bin/env bash
# The static tovu for phones without a package manager, with what starts it
# on each kind of phone:
#   tools/tarball.sh BINARY VERSION ARCH OUTDIR
# writes OUTDIR/tovu-VERSION-ARCH.tar.gz, one folder tovu-VERSION-ARCH/:
#   bin/tovu                       the program
#   etc/tovu.conf                  the configuration: the built-in defaults
#   openrc/tovu, openrc/tovu.confd /etc/init.d/tovu and /etc/conf.d/tovu
#   android/tovu.rc                /system/etc/init/tovu.rc
#   systemd/tovu.service           /usr/lib/systemd/system/tovu.service
#   systemd/power-supply.conf      /etc/systemd/system/tovu.service.d/
#   man/tovu.1                     the manual page
# Owners, times and order are fixed, so that a build gives the same bytes.
set -euo pipefail
if [ $# -ne 4 ]; then
    sed -n '3,4p' "$0" | sed 's/^# *//'
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
binary=$1 version=$2 arch=$3
mkdir -p "$4"
out=$(cd "$4" && pwd)
name=tovu-$version-$arch
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-tarball.XXXXXX")
trap 'rm -rf "$work"' EXIT
top=$work/$name
mkdir -p "$top/bin" "$top/etc" "$top/openrc" "$top/android" "$top/systemd" "$top/man"
install -m 755 "$binary" "$top/bin/tovu"
install -m 644 "$src/examples/tovu.conf" "$top/etc/tovu.conf"
install -m 755 "$src/dist/openrc/tovu" "$top/openrc/tovu"
install -m 644 "$src/dist/openrc/tovu.confd" "$top/openrc/tovu.confd"
install -m 644 "$src/dist/android/tovu.rc" "$top/android/tovu.rc"
install -m 644 "$src/dist/tovu.service" "$top/systemd/tovu.service"
install -m 644 "$src/examples/tovu-power-supply.conf" "$top/systemd/power-supply.conf"
install -m 644 "$src/doc/tovu.1" "$top/man/tovu.1"
epoch=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/dist/debian/changelog" | head -n 1)" +%s)
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$name" |
    gzip -9n > "$out/$name.tar.gz"
echo "tarball: $out/$name.tar.gz"
