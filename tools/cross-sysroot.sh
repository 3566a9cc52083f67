#!/usr/bin/env bash
# Unpacks the target architecture's Meschach into a folder of the build's own
# (cross-sysroot.sh ARCH DIR, ARCH a Debian architecture: arm64, armhf).
# libmeschach-dev is not co-installable across architectures, so the target's
# packages are unpacked, not installed: the host's stays as it is.
set -euo pipefail
arch=$1
dir=$2
[ -f "$dir/.done-$arch" ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get update
fi
mkdir -p "$dir/debs"
cd "$dir/debs"
if ! apt-get download "libmeschach-dev:$arch" "libmeschach1.2:$arch" 2>/dev/null; then
    $sudo apt-get update
    apt-get download "libmeschach-dev:$arch" "libmeschach1.2:$arch"
fi
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dir"; done
touch "$dir/.done-$arch"
