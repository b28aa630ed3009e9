#!/usr/bin/env bash
# Installs everything the build needs on Debian 12 and builds the libraries
# bookworm lacks (SDL3, SDL3_image) from Debian's own source packages.
#
# Safe to run again: apt is only called for missing packages, and the source
# packages are fetched and built once into a per-user cache keyed by version.
# Prints the dependency prefix on its last line for the caller to pass to CMake.
#
# Environment:
#   ORBALUNE_DEPS_DIR      cache folder (default: ~/.cache/orbalune-deps)
#   ORBALUNE_DEPS_REFRESH  1 to look for newer source packages
set -euo pipefail

deps_dir=${ORBALUNE_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orbalune-deps}
jobs=${ORBALUNE_JOBS:-$(nproc 2>/dev/null || echo 2)}
log() { printf 'setup: %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Packages bookworm has -------------------------------------------------
packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev clang libclang-rt-14-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libwebsockets-dev libssl-dev openssl ca-certificates
    libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
    libxss-dev libxtst-dev libxkbcommon-dev libegl-dev libgl-dev libgles-dev
    libgl1-mesa-dri libegl-mesa0 xvfb xauth xdotool x11-utils
    libwayland-dev wayland-protocols libdecor-0-dev
    desktop-file-utils appstream help2man
    ccache mold libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-wqy-microhei
    fonts-noto-color-emoji fonts-noto-core fonts-noto-cjk
    libarchive-dev libarchive-tools libsecret-1-dev gnome-keyring dbus dbus-daemon libdbus-1-dev
    libraqm-dev libharfbuzz-dev libfribidi-dev libicu-dev
    weston libdecor-0-plugin-1-cairo
)
missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# --- Source packages from trixie and sid -----------------------------------
mkdir -p "$deps_dir"
apt_dir=$deps_dir/apt

# The mirror the machine already uses for bookworm's main archive.
mirror_uri() {
    local uri=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}' \
            /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1=="deb" && $0 ~ / bookworm / {for (i=2;i<=NF;i++) if ($i ~ /:\/\//) {print $i; exit}}' \
            /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { log "no bookworm mirror found in the machine's apt sources"; exit 1; }
    printf '%s\n' "$uri"
}

apt_private() {
    apt-get -o Dir::Etc::SourceList="$apt_dir/sources.list" \
        -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State="$apt_dir/state" \
        -o Dir::State::status=/var/lib/dpkg/status \
        -o Dir::Cache="$apt_dir/cache" \
        -o Debug::NoLocking=true \
        -o APT::Sandbox::User="$(id -un)" \
        "$@"
}

refresh_sources() {
    local uri
    uri=$(mirror_uri)
    mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri sid main
SRC
    log "updating the private source index"
    apt_private update -qq >&2
}

# Version of a source package in one suite, read from the private index.
source_version() { # name suite
    local f
    for f in "$apt_dir"/state/lists/*_dists_"$2"_main_source_Sources*; do
        [ -e "$f" ] || continue
        /usr/lib/apt/apt-helper cat-file "$f" |
            awk -v want="$1" '/^Package:/ {p=$2} /^Version:/ && p==want {print $2}'
    done | sort -V | tail -n 1
}

fetch_source() { # name version dest
    local name=$1 version=$2 dest=$3
    if [ -d "$dest" ]; then return; fi
    local work
    work=$(mktemp -d "$deps_dir/fetch.XXXXXX")
    log "fetching $name $version"
    (cd "$work" && apt_private source --download-only -qq "$name=$version" >&2 &&
        dpkg-source --no-check -x ./*.dsc src >&2)
    mv "$work/src" "$dest"
    rm -rf "$work"
}

build_cmake() { # src prefix extra-args...
    local src=$1 prefix=$2
    shift 2
    local build
    build=$(mktemp -d "$deps_dir/build.XXXXXX")
    # The libraries travel in the client's package: the names of the source
    # and build folders (in assertions' __FILE__ and in debug information)
    # become relative, so nothing in them names this machine's folders.
    local map="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=."
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib "$@" >&2
    cmake --build "$build" -j "$jobs" >&2
    cmake --install "$build" >&2
    rm -rf "$build"
}

# ImGui's FreeType font loader, kept with the other ImGui sources. Prefixes
# made before it was kept get it from the source package they were made from.
copy_imgui_freetype() { # imgui-source prefix
    mkdir -p "$2/imgui/misc/freetype"
    cp "$1"/misc/freetype/imgui_freetype.* "$2/imgui/misc/freetype/"
}

build_sdl() { # sdl-source image-source prefix
    log "building SDL3"
    build_cmake "$1" "$3" \
        -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
        -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_WAYLAND_LIBDECOR=ON -DSDL_KMSDRM=OFF -DSDL_VULKAN=OFF \
        -DSDL_PIPEWIRE=OFF -DSDL_PULSEAUDIO=OFF -DSDL_ALSA=OFF -DSDL_JACK=OFF \
        -DSDL_SNDIO=OFF -DSDL_IBUS=OFF -DSDL_DBUS=OFF -DSDL_LIBUDEV=OFF \
        -DSDL_HIDAPI_LIBUSB=OFF -DSDL_INSTALL_DOCS=OFF
    log "building SDL3_image"
    build_cmake "$2" "$3" \
        -DBUILD_SHARED_LIBS=ON -DSDLIMAGE_VENDORED=OFF -DSDLIMAGE_BACKEND_STB=ON \
        -DSDLIMAGE_AVIF=OFF -DSDLIMAGE_JXL=OFF -DSDLIMAGE_TIF=OFF -DSDLIMAGE_WEBP=OFF \
        -DSDLIMAGE_SAMPLES=OFF -DSDLIMAGE_TESTS=OFF -DSDLIMAGE_DEPS_SHARED=OFF
}

# A prefix built before the source folders were mapped has them in its
# libraries. They are built again from the same sources into a folder beside
# it and only the shared libraries are moved over (a rename each: programs
# running with the old ones keep them); the headers are the same, so builds
# against the prefix stay valid.
map_source_paths() { # prefix
    local prefix=$1 name d sdl_src="" img_src="" fresh file
    name=$(basename "$prefix")
    for d in "$deps_dir"/src/libsdl3-[0-9]*; do
        local v=${d##*/libsdl3-}
        [[ $name == "sdl3-${v//[:~+]/_}_"* ]] && sdl_src=$d
    done
    for d in "$deps_dir"/src/libsdl3-image-*; do
        local v=${d##*/libsdl3-image-}
        [[ $name == *"_sdl3image-${v//[:~+]/_}_"* ]] && img_src=$d
    done
    [ -n "$sdl_src" ] && [ -n "$img_src" ] || {
        log "the SDL sources of $name are gone; run again with ORBALUNE_DEPS_REFRESH=1"
        exit 1
    }
    fresh=$(mktemp -d "$deps_dir/remap.XXXXXX")
    build_sdl "$sdl_src" "$img_src" "$fresh"
    for file in "$fresh"/lib/libSDL3*.so.*.*; do
        cp -p "$file" "$prefix/lib/.$(basename "$file").new"
        mv -f "$prefix/lib/.$(basename "$file").new" "$prefix/lib/$(basename "$file")"
    done
    rm -rf "$fresh"
    touch "$prefix/.paths-mapped"
}

current=$deps_dir/current
# Bumped when the way the libraries are built changes (2: SDL with Wayland),
# so that a prefix built the old way is not reused.
recipe=2
if [ -z "${ORBALUNE_DEPS_REFRESH:-}" ] && [ -f "$current" ] && [ -f "$(cat "$current")/.complete" ] &&
    [[ $(cat "$current") == *"_r$recipe" ]]; then
    prefix=$(cat "$current")
    if [ ! -f "$prefix/imgui/misc/freetype/imgui_freetype.cpp" ]; then
        isrc=""
        for d in "$deps_dir"/src/imgui-*; do
            cmp -s "$d/imgui.h" "$prefix/imgui/imgui.h" && isrc=$d
        done
        [ -n "$isrc" ] && [ -f "$isrc/misc/freetype/imgui_freetype.cpp" ] || {
            log "the ImGui sources are gone; run again with ORBALUNE_DEPS_REFRESH=1"
            exit 1
        }
        copy_imgui_freetype "$isrc" "$prefix"
    fi
    [ -f "$prefix/.paths-mapped" ] || map_source_paths "$prefix"
    printf '%s\n' "$prefix"
    exit 0
fi

refresh_sources
sdl_ver=$(source_version libsdl3 trixie)
img_ver=$(source_version libsdl3-image trixie)
imgui_ver=$(source_version imgui sid)
httplib_ver=$(source_version cpp-httplib sid)
for v in sdl_ver img_ver imgui_ver httplib_ver; do
    [ -n "${!v}" ] || { log "no source package version found for $v"; exit 1; }
done

log "SDL3 $sdl_ver, SDL3_image $img_ver, imgui $imgui_ver, cpp-httplib $httplib_ver"

key="sdl3-${sdl_ver}_sdl3image-${img_ver}_imgui-${imgui_ver}_httplib-${httplib_ver}_r$recipe"
key=${key//[:~+]/_}
prefix=$deps_dir/$key
if [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix" "$deps_dir/src"
    fetch_source libsdl3 "$sdl_ver" "$deps_dir/src/libsdl3-$sdl_ver"
    fetch_source libsdl3-image "$img_ver" "$deps_dir/src/libsdl3-image-$img_ver"
    fetch_source imgui "$imgui_ver" "$deps_dir/src/imgui-$imgui_ver"
    fetch_source cpp-httplib "$httplib_ver" "$deps_dir/src/cpp-httplib-$httplib_ver"

    build_sdl "$deps_dir/src/libsdl3-$sdl_ver" "$deps_dir/src/libsdl3-image-$img_ver" "$prefix"

    # ImGui and cpp-httplib are compiled as part of the project; keep their sources.
    mkdir -p "$prefix/imgui/backends" "$prefix/include"
    isrc=$deps_dir/src/imgui-$imgui_ver
    cp "$isrc"/imgui*.cpp "$isrc"/imgui*.h "$isrc"/imconfig.h "$isrc"/imstb_*.h "$prefix/imgui/"
    cp "$isrc"/backends/imgui_impl_sdl3.* "$isrc"/backends/imgui_impl_opengl3.* \
        "$isrc"/backends/imgui_impl_opengl3_loader.h "$prefix/imgui/backends/"
    copy_imgui_freetype "$isrc" "$prefix"
    cp "$deps_dir/src/cpp-httplib-$httplib_ver/httplib.h" "$prefix/include/"
    touch "$prefix/.complete" "$prefix/.paths-mapped"
fi
printf '%s\n' "$prefix" >"$current"
printf '%s\n' "$prefix"
