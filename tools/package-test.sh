#!/usr/bin/env bash
# Builds the Debian packages of a configured release build (orbalune and
# orbalune-demo), checks the desktop entry, the AppStream metainfo and the
# manual page, looks for paths of the build machine in every file, unpacks
# both packages into an empty root and runs them from there as a fresh user
# would: in a mount namespace where the builder's home, checkout and build
# folder are empty, the installed demo service, then the installed client
# trusting the service's CA through to the games grid with its thumbnails.
#   tools/package-test.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

fail() {
    echo "package: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
client_deb=$(ls "$work"/out/orbalune_*.deb 2>/dev/null) || fail "no orbalune package"
demo_deb=$(ls "$work"/out/orbalune-demo_*.deb 2>/dev/null) || fail "no orbalune-demo package"
for deb in "$client_deb" "$demo_deb"; do
    echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
    dpkg-deb -I "$deb" | sed -n 's/^ \(Depends\|Recommends\|Suggests\|Installed-Size\):/  \1:/p'
done

# What the client needs at run time and the scan of its libraries cannot see.
fields=$(dpkg-deb -f "$client_deb" Depends Recommends)
for needed in xdg-utils libdecor-0-plugin-1-cairo fonts-noto-core fonts-noto-color-emoji fonts-noto-cjk; do
    grep -qw -- "$needed" <<<"$fields" || fail "the client neither depends on nor recommends $needed"
done

unpacked=$work/root
dpkg-deb -x "$client_deb" "$unpacked"
dpkg-deb -x "$demo_deb" "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$unpacked"/usr/share/metainfo/*.metainfo.xml
grep -q '<screenshot type="default">' "$unpacked"/usr/share/metainfo/*.metainfo.xml ||
    fail "the metainfo has no screenshot"
for size in 16 32 48 64 128 256 512; do
    [ -s "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/org.orbalune.Orbalune.png" ] ||
        fail "no ${size}x${size} icon"
done
[ -s "$unpacked/usr/share/doc/orbalune/README" ] || fail "no README"

# The manual page says what --help says: every option is in it.
man_page=$unpacked/usr/share/man/man1/orbalune.1.gz
[ -s "$man_page" ] || fail "no manual page orbalune(1)"
LC_ALL=C MANWIDTH=100 man -l "$man_page" 2>/dev/null >"$work/man.txt" || fail "the manual page does not render"
env -u DISPLAY -u WAYLAND_DISPLAY "$unpacked/usr/bin/orbalune" --help >"$work/help.txt"
for option in $(grep -o -- '--[a-z][a-z-]*' "$work/help.txt" | sort -u); do
    grep -q -- "$option" "$work/man.txt" || fail "the manual page lacks $option"
done
[ -s "$unpacked/usr/share/man/man1/orbalune-demo.1.gz" ] || fail "no manual page orbalune-demo(1)"

# No program or library of the packages, nor the generated manual page,
# names a folder of the machine that built them: the checkout, the build
# folder, the builder's home (the demo's state, the dependency prefix).
prefix=$(bash "$root/tools/setup.sh" 2>/dev/null | tail -n 1)
patterns=("$root" "$build" "$HOME/" "$prefix" "/home/" "/root/" "orbalune-deps")
found=0
while IFS= read -r -d '' file; do
    if cmp -s -n 4 "$file" <(printf '\177ELF'); then
        strings -a "$file" >"$work/strings.txt"
    elif [[ $file == */man1/*.1.gz ]]; then
        zcat "$file" >"$work/strings.txt"
    else
        continue
    fi
    for pattern in "${patterns[@]}"; do
        if grep -qF -- "$pattern" "$work/strings.txt"; then
            echo "package: ${file#"$unpacked"} names a path of the build machine:" \
                "$(grep -F -- "$pattern" "$work/strings.txt" | head -n 1)" >&2
            found=1
        fi
    done
done < <(find "$unpacked" -type f -print0)
[ "$found" -eq 0 ] || fail "paths of the build machine in the packages"

# The program runs from the unpacked root with the libraries it carries and
# the system's: nothing from the build's dependency prefix.
env -u DISPLAY -u WAYLAND_DISPLAY -u LD_LIBRARY_PATH "$unpacked/usr/bin/orbalune" --version | tee "$work/version"
grep -q '^SDL 3\.' "$work/version"
# Both display servers: Wayland sessions and X11 (or XWayland).
grep -q '^SDL video drivers: .*wayland' "$work/version"
grep -q '^SDL video drivers: .*x11' "$work/version"
for program in orbalune orbalune-demo; do
    if ldd "$unpacked/usr/bin/$program" | grep -E 'orbalune-deps|not found'; then
        fail "$program resolves libraries outside the package and the system"
    fi
done
# Everything they depend on is installable here.
if [ "$(id -u)" -eq 0 ]; then
    apt-get install -s -qq "$client_deb" "$demo_deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
fi

# --- The installed programs, as a fresh user runs them ------------------------
# A mount namespace hides the builder's home, the checkout and the build
# folder behind empty folders; the user's home is one of those. The demo
# service makes its state in the standard folder of that home, the client is
# given the one setting the package's README names.
cat >"$work/as-a-user.sh" <<'USER'
set -euo pipefail
unpacked=$1 work=$2
shift 2
for hidden in "$@"; do
    [ -d "$hidden" ] && mount -t tmpfs orbalune-package-test "$hidden"
done
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME LD_LIBRARY_PATH ORBALUNE_CA_BUNDLE \
    ORBALUNE_API_BASE_URL ORBALUNE_WEBSOCKET_URL ORBALUNE_PORTAL_HOST
"$unpacked/usr/bin/orbalune-demo" --port 0 >"$work/demo.log" 2>&1 &
demo=$!
trap 'kill "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/.*Listening on https:\/\/[^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/demo.log" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$demo" 2>/dev/null || { cat "$work/demo.log"; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the demo service did not listen"; cat "$work/demo.log"; exit 1; }
ca=$HOME/.local/state/orbalune-demo/ca.pem
[ -s "$ca" ] || { echo "the demo service made no CA in its standard state folder"; exit 1; }

xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash -c '
    "$1/usr/bin/orbalune" --api-url "https://localhost:$2" --ca-bundle "$3" >"$4/client.log" 2>&1 &
    client=$!
    images=$HOME/.local/share/quorvex/orbalune/images
    for _ in $(seq 1 600); do
        if grep -q "Request successful (URL: https://localhost:$2/api/v1/public/games?page=1" "$4/client.log" &&
            [ "$(find "$images" -type f ! -name "*.part" 2>/dev/null | wc -l)" -ge 10 ]; then
            kill -TERM "$client"
            wait "$client"
            exit $?
        fi
        kill -0 "$client" 2>/dev/null || break
        sleep 0.1
    done
    kill "$client" 2>/dev/null || true
    echo "the installed client did not show the grid with its thumbnails"
    exit 1
' grid "$unpacked" "$port" "$ca" "$work"
USER
hide=("$HOME" "$root" "$build")
# Root makes a mount namespace directly; anyone else in a user namespace of
# their own, where they may mount too.
namespace=(unshare --mount --propagation private)
if [ "$(id -u)" -ne 0 ]; then
    namespace=(unshare --user --map-root-user --mount --propagation private)
fi
if ! "${namespace[@]}" bash "$work/as-a-user.sh" "$unpacked" "$work" "${hide[@]}" \
    >"$work/user.log" 2>&1; then
    cat "$work/user.log"
    echo "--- client log (tail) ---"
    tail -n 40 "$work/client.log" 2>/dev/null || true
    fail "the installed client did not run against the installed demo service"
fi
echo "package: the installed client showed the installed demo service's grid" \
    "($(find "$work/home/.local/share/quorvex/orbalune/images" -type f | wc -l) thumbnails)"
echo "package: ok"
