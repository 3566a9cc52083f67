#!/usr/bin/env bash
# Builds the static tovu and its Debian package for one architecture from
# this checkout, and checks both:
#   tools/package.sh ARCH OUTDIR        ARCH: amd64, arm64 or armhf
# OUTDIR gets tovu-ARCH (the static, stripped binary) and
# tovu_VERSION_ARCH.deb; OUTDIR/build-ARCH holds the build (no tests, no
# benchmarks: the suites have builds of their own). TOVU_JOBS sets the
# build's parallel jobs (default 6).
set -euo pipefail

if [ $# -ne 2 ]; then
    sed -n '4,5p' "$0" | sed 's/^# *//'
    exit 2
fi
arch=$1
src=$(cd "$(dirname "$0")/.." && pwd)
case $arch in
    amd64)
        [ "$(dpkg --print-architecture)" = amd64 ] || { echo "package: amd64 builds only on amd64"; exit 2; }
        toolchain=() ;;
    arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-aarch64.cmake") ;;
    armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-armhf.cmake") ;;
    *) echo "package: unknown architecture $arch (amd64, arm64, armhf)"; exit 2 ;;
esac
mkdir -p "$2"
out=$(cd "$2" && pwd)
build=$out/build-$arch

# Only the static binary is built: cpack's install then builds nothing more
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), the developer tools stay out of it.
cmake -S "$src" -B "$build" "${toolchain[@]}" -DTOVU_STATIC=ON -DBUILD_TESTING=OFF -DTOVU_BENCH=OFF \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$build" --target tovu-static -j"${TOVU_JOBS:-6}"
rm -f "$build"/packages/*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/packages"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package: cpack made no single package"; exit 1; }

"$src/tests/tools/static_check.sh" binary "$arch" "$build/static/tovu"
"$src/tests/tools/static_check.sh" package "$arch" "${debs[0]}" "$build/static/tovu"
cp "$build/static/tovu" "$out/tovu-$arch"
cp "${debs[0]}" "$out/"
echo "package: $out/tovu-$arch $out/$(basename "${debs[0]}")"
