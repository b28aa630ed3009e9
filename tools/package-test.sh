#!/usr/bin/env bash
# Builds the Debian package of a configured release build, checks its desktop
# entry and AppStream metainfo with the validators, unpacks it into a
# temporary root and starts the program from there (--version, no display).
#   tools/package-test.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
dpkg-deb -I "$deb" | sed -n 's/^ \(Depends\|Installed-Size\):/  \1:/p'

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work"/root/usr/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$work"/root/usr/share/metainfo/*.metainfo.xml
for size in 16 32 48 64 128 256 512; do
    [ -s "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/org.orbalune.Orbalune.png" ] ||
        { echo "package: no ${size}x${size} icon" >&2; exit 1; }
done

# The program runs from the unpacked root with the libraries it carries and
# the system's: nothing from the build's dependency prefix.
env -u DISPLAY -u WAYLAND_DISPLAY -u LD_LIBRARY_PATH "$work/root/usr/bin/orbalune" --version | tee "$work/version"
grep -q '^SDL 3\.' "$work/version"
if ldd "$work/root/usr/bin/orbalune" | grep -E 'orbalune-deps|not found'; then
    echo "package: the program resolves libraries outside the package and the system" >&2
    exit 1
fi
# Everything it depends on is installable here.
if [ "$(id -u)" -eq 0 ]; then
    apt-get install -s -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
fi
echo "package: ok"
