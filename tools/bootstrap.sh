#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run tovu's
# tools. Only missing packages are installed; sudo is used when not root.
#
#   tools/bootstrap.sh           the native build (this machine's architecture)
#   tools/bootstrap.sh --cross   also the aarch64 and armhf cross builds and
#                                their tests under qemu-user: the cross
#                                compilers, qemu-user (and qemu-user-static,
#                                for the static binaries' check in an empty
#                                chroot), and the arm64 and armhf GoogleTest
#                                and C/C++ runtime packages, the target's
#                                libsystemd-dev for the bus publisher
#                                (Multi-Arch: same, beside the host's; the
#                                target's Meschach is unpacked by the build
#                                itself, tools/cross-sysroot.sh)
set -euo pipefail

cross=0
for arg in "$@"; do
    case $arg in
    --cross) cross=1 ;;
    *) echo "usage: tools/bootstrap.sh [--cross]"; exit 2 ;;
    esac
done

host_arch=$(dpkg --print-architecture)
packages=(g++ make cmake pkg-config libmeschach-dev libgtest-dev libgmock-dev
          libbenchmark-dev valgrind clang libclang-rt-14-dev gnuplot-nox python3 strace
          libsystemd-dev dbus-daemon upower python3-dbusmock lintian dpkg-dev)
cross_arches=(arm64 armhf)
if ((cross)); then
    packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user qemu-user-static)
    for a in "${cross_arches[@]}"; do
        packages+=("libgtest-dev:$a" "libgmock-dev:$a" "libstdc++6:$a" "libc6-dev:$a"
                   "libsystemd-dev:$a")
    done
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# PACKAGE or PACKAGE:ARCH; a bare name means the host's architecture, so that
# libmeschach-dev:arm64 (not co-installable with the host's) does not count
# as libmeschach-dev. Architecture-independent packages match as they are.
installed() {
    local name=$1 qualified=$1
    [[ $name == *:* ]] || qualified="$name:$host_arch"
    dpkg-query -W -f='${Status}\n' "$qualified" 2>/dev/null | grep -q "install ok installed" ||
        { [[ $name != *:* ]] &&
          dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
              grep -q "install ok installed all"; }
}

updated=0
if ((cross)); then
    for a in "${cross_arches[@]}"; do
        if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
            echo "bootstrap: adding the $a architecture"
            $sudo dpkg --add-architecture "$a"
            updated=1
        fi
    done
fi

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

if ((${#missing[@]} > 0 || updated)); then
    $sudo apt-get update
fi
if ((${#missing[@]} > 0)); then
    echo "bootstrap: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
