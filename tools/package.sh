#!/usr/bin/env bash
# Builds what goes onto a phone for one architecture from this checkout, and
# checks it:
#   tools/package.sh ARCH OUTDIR        ARCH: amd64, arm64 or armhf
#   tools/package.sh debs BUILD OUTDIR  only the packages of a built BUILD
# OUTDIR gets tovu-ARCH (the static, stripped binary), one Debian package
# per install component that has files (tovu, tovu-tools, tovu-upower:
# PACKAGE_VERSION_ARCH.deb) and tovu-VERSION-ARCH.tar.gz (the static binary
# with its OpenRC and Android init services, for phones without a package
# manager). OUTDIR/build-ARCH holds the build (no tests, no benchmarks: the
# suites have builds of their own). TOVU_JOBS sets the build's parallel jobs
# (default 6). Every package is checked with lintian, which must report no
# error and no warning (the tags that stay are overridden, with the reason,
# in dist/debian/PACKAGE.lintian-overrides).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
debian=$src/dist/debian

usage() {
    sed -n '4,5p' "$0" | sed 's/^# *//'
    exit 2
}

# Install component -> package, its summary, its long description and the
# dependencies the binaries' libraries do not bring (a component missing
# here is refused, so that no installed file goes unpackaged).
component_package() {
    case $1 in
        tovu) echo tovu ;;
        tools) echo tovu-tools ;;
        upower) echo tovu-upower ;;
        *) return 1 ;;
    esac
}
package_summary() {
    case $1 in
        tovu) echo "battery state-of-charge service for phones" ;;
        tovu-tools) echo "plots and accuracy reports of tovu's logs" ;;
        tovu-upower) echo "tovu's battery percentage on the phone's screen" ;;
    esac
}
package_description() {
    case $1 in
        tovu) cat <<'EOF'
tovu runs beside the phone's battery driver or on the kernel's power
supply class and estimates the state of charge with a two-capacitor cell
model, corrected by an adaptive observer. It also replays recorded sample
logs and fits the model and its voltage-to-charge table to them.
.
The package holds the static program, its manual page, a systemd unit,
the power supply drop-in (set up at install when the machine has a
battery) and /etc/tovu.conf with the built-in model, and the static
tovu-calibrate, which a daily timer runs on the charger to learn the
model from the daemon's own logs and install it when it predicts better.
EOF
        ;;
        tovu-tools) cat <<'EOF'
tovu-plot draws a sample log or a replay stream of tovu as a PNG, and
tovu-accuracy prints how far the estimated charge is from a reference
(a simulator's truth or a phone's own gauge), optionally with a plot.
EOF
        ;;
        tovu-upower) cat <<'EOF'
Publishes the charge tovu estimates on the system bus, where the phone's
shell reads the battery it shows on the screen.
EOF
        ;;
    esac
}
package_extra_depends() {
    case $1 in
        tovu-tools) echo "gnuplot-nox | gnuplot" ;;
    esac
}
package_suggests() {
    case $1 in
        tovu-tools) echo "tovu" ;;
    esac
}
maintainer() {
    sed -n 's/^ -- \(.*>\)  .*/\1/p' "$debian/changelog" | head -n 1
}

# make_debs BUILD OUTDIR ARCH: one package per component of BUILD's install.
make_debs() {
    local build=$1 out=$2 arch=$3
    local version work
    version=$(sed -n 's/^#define TOVU_VERSION "\(.*\)"$/\1/p' "$build/generated/frame/version.h")
    [ -n "$version" ] || { echo "package: no version in $build"; exit 1; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-debs.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$work'" RETURN
    mkdir -p "$work/debian"
    # Every file's time: the changelog's, so that two builds give the same
    # packages.
    local epoch
    epoch=$(date -d "$(sed -n 's/^ -- .*>  //p' "$debian/changelog" | head -n 1)" +%s)

    local components
    components=$(grep -ho 'CMAKE_INSTALL_COMPONENT STREQUAL "[^"]*"' -r "$build" --include=cmake_install.cmake |
                 sed 's/.*"\(.*\)"/\1/' | sort -u)
    local c pkg
    for c in $components; do
        component_package "$c" > /dev/null || { echo "package: install component $c has no package"; exit 1; }
    done
    printf 'Source: tovu\n' > "$work/debian/control"
    for c in $components; do
        printf '\nPackage: %s\nArchitecture: any\n' "$(component_package "$c")" >> "$work/debian/control"
    done

    umask 022
    for c in $components; do
        pkg=$(component_package "$c")
        local stage=$work/debian/$pkg
        DESTDIR=$stage cmake --install "$build" --component "$c" --prefix /usr --strip > "$work/$c.install"
        [ -n "$(find "$stage" -type f -print -quit 2>/dev/null)" ] || continue
        local doc=$stage/usr/share/doc/$pkg
        mkdir -p "$doc"
        # Debian's layout: compressed manual pages and changelog, the
        # copyright beside it, lintian's overrides where it looks.
        find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
        cp "$debian/copyright" "$doc/copyright"
        gzip -9n < "$debian/changelog" > "$doc/changelog.gz"
        if [ -f "$debian/$pkg.lintian-overrides" ]; then
            mkdir -p "$stage/usr/share/lintian/overrides"
            cp "$debian/$pkg.lintian-overrides" "$stage/usr/share/lintian/overrides/$pkg"
        fi

        mkdir -p "$stage/DEBIAN"
        # Every file under /etc is the administrator's to change.
        if [ -d "$stage/etc" ]; then
            (cd "$stage" && find etc -type f | sort | sed 's|^|/|') > "$stage/DEBIAN/conffiles"
        fi

        # The units a package enables, starts, restarts and stops.
        local units="" unit drop_in=""
        for unit in "$stage"/usr/lib/systemd/system/*; do
            if [ -f "$unit" ] && grep -q '^\[Install\]' "$unit"; then units="$units ${unit##*/}"; fi
        done
        units=${units# }
        # The power supply drop-ins the postinst sets up: UNIT=TEMPLATE.
        local pair
        for pair in tovu.service=/usr/share/tovu/power-supply.conf \
                    tovu-calibrate.service=/usr/share/tovu/calibrate-power-supply.conf; do
            [ ! -f "$stage${pair#*=}" ] || drop_in="$drop_in $pair"
        done
        drop_in=${drop_in# }
        if [ -n "$units$drop_in" ]; then
            local script
            for script in postinst prerm postrm; do
                sed -e "s|@UNITS@|$units|" -e "s|@DROP_IN@|$drop_in|" "$debian/$script" > "$stage/DEBIAN/$script"
                chmod 755 "$stage/DEBIAN/$script"
            done
        fi

        # Dependencies: the shared libraries of the dynamic binaries, then
        # what the package's scripts run.
        local elves=() f depends=""
        while IFS= read -r -d '' f; do
            if readelf -h "$f" > /dev/null 2>&1 && readelf -d "$f" 2>/dev/null | grep -q '(NEEDED)'; then
                elves+=("$f")
            fi
        done < <(find "$stage/usr" -type f -perm -u+x -print0)
        if [ ${#elves[@]} -gt 0 ]; then
            depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${elves[@]#"$work/"}" |
                      sed -n 's/^shlibs:Depends=//p')
        fi
        local extra
        extra=$(package_extra_depends "$pkg")
        [ -z "$extra" ] || depends=${depends:+$depends, }$extra

        (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
             xargs -0 -r md5sum) > "$stage/DEBIAN/md5sums"
        {
            echo "Package: $pkg"
            echo "Version: $version"
            echo "Architecture: $arch"
            echo "Maintainer: $(maintainer)"
            echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
            [ -z "$depends" ] || echo "Depends: $depends"
            [ -z "$(package_suggests "$pkg")" ] || echo "Suggests: $(package_suggests "$pkg")"
            echo "Section: utils"
            echo "Priority: optional"
            echo "Description: $(package_summary "$pkg")"
            package_description "$pkg" | sed 's/^/ /'
        } > "$stage/DEBIAN/control"
        chmod -R u+rwX,go+rX,go-w "$stage"
        find "$stage" -exec touch -h -d "@$epoch" {} +
        rm -f "$out/${pkg}_${version}_$arch.deb"
        SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/${pkg}_${version}_$arch.deb" > /dev/null
        echo "package: $out/${pkg}_${version}_$arch.deb"
    done
}

# lint DEB...: lintian's errors and warnings fail the build.
lint() {
    command -v lintian > /dev/null || { echo "package: lintian is not installed (tools/bootstrap.sh)"; exit 1; }
    local deb
    for deb in "$@"; do
        # (--show-overrides would make overridden tags fail the run.)
        lintian --fail-on error,warning --info "$deb" ||
            { echo "package: lintian: $deb"; exit 1; }
        echo "package: lintian: $(basename "$deb"): no error, no warning"
        local pkg overrides
        pkg=$(dpkg-deb -f "$deb" Package)
        overrides=$src/dist/debian/$pkg.lintian-overrides
        [ ! -f "$overrides" ] || grep -v '^#' "$overrides" | sed 's/^/package: lintian: overridden (reason in dist\/debian): /'
    done
}

if [ "${1:-}" = debs ]; then
    [ $# -eq 3 ] || usage
    build=$(cd "$2" && pwd)
    mkdir -p "$3"
    arch=$(sed -n 's/^TOVU_PACKAGE_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")
    make_debs "$build" "$(cd "$3" && pwd)" "${arch:-$(dpkg --print-architecture)}"
    exit 0
fi

[ $# -eq 2 ] || usage
arch=$1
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

cmake -S "$src" -B "$build" "${toolchain[@]}" -DTOVU_STATIC=ON -DBUILD_TESTING=OFF -DTOVU_BENCH=OFF
cmake --build "$build" -j"${TOVU_JOBS:-6}"
version=$(sed -n 's/^#define TOVU_VERSION "\(.*\)"$/\1/p' "$build/generated/frame/version.h")
rm -f "$out"/*_"$version"_"$arch".deb
make_debs "$build" "$out" "$arch"
debs=("$out"/*_"$version"_"$arch".deb)

TOVU_CHECK_README_SIZE=1 "$src/tests/tools/static_check.sh" binary "$arch" "$build/static/tovu"
TOVU_CHECK_README_SIZE=1 "$src/tests/tools/static_check.sh" calibrator "$arch" "$build/static/tovu-calibrate"
"$src/tests/tools/static_check.sh" package "$arch" "$out/tovu_${version}_$arch.deb" "$build/static/tovu"
lint "${debs[@]}"
cp "$build/static/tovu" "$out/tovu-$arch"
"$src/tools/tarball.sh" "$build/static/tovu" "$version" "$arch" "$out"
echo "package: $out/tovu-$arch ${debs[*]} $out/tovu-$version-$arch.tar.gz"
