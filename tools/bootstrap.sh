#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run tovu's
# tools. Only missing packages are installed; sudo is used when not root.
set -euo pipefail

packages=(g++ make cmake pkg-config libmeschach-dev libgtest-dev libgmock-dev
          libbenchmark-dev valgrind clang libclang-rt-14-dev gnuplot-nox python3)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} > 0)); then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "bootstrap: installing ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
