#!/usr/bin/env bash
# Installs what the browser end-to-end tests need and prints the folder that
# holds the driver's node modules on its last line: Debian's chromium, nodejs
# and NSS tools with apt, and puppeteer-core at the version tests/browser's
# lock file pins, into a cache outside the work tree keyed by that lock file.
# tools/test.sh calls it; tools/run.sh never does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
log() { printf 'browser-driver: %s\n' "$*" >&2; }
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in chromium nodejs npm libnss3-tools; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
# A machine may have its own node and npm; Debian's packages are only needed
# where there are none.
if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs/}")
    missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

lock=$root/tests/browser/package-lock.json
key=$(sha256sum "$lock" | cut -c1-16)
cache=${ORBALUNE_BROWSER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orbalune-browser}/$key
if [ ! -f "$cache/.complete" ]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    cp "$root/tests/browser/package.json" "$lock" "$cache/"
    log "installing the driver's modules"
    (cd "$cache" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund >&2)
    touch "$cache/.complete"
fi
printf '%s\n' "$cache"
