# Shared by tools/run.sh and tools/test.sh: dependency set-up and configuring
# one build preset with the same settings everywhere.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${ORBALUNE_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The demo service tools/run.sh starts keeps its generated certificate
# authority here; the client is given it at run time (--ca-bundle), never
# built with it.
demo_state=${ORBALUNE_DEMO_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/orbalune-demo}

deps_prefix() {
    bash "$root/tools/setup.sh" | tail -n 1
}

configure_preset() { # preset prefix [extra cmake args]
    local preset=$1 prefix=$2
    shift 2
    # -U: a build folder configured when builds had the demo's CA compiled in
    # drops it.
    cmake -S "$root" --preset "$preset" -DORBALUNE_DEPS_PREFIX="$prefix" \
        -UORBALUNE_CA_BUNDLE "$@" >/dev/null
}

# The build and test presets of CMakePresets.json, as a developer types them.
build_preset() { # preset [targets]
    local preset=$1
    shift
    if [ $# -gt 0 ]; then
        (cd "$root" && cmake --build --preset "$preset" -j "$jobs" --target "$@")
    else
        (cd "$root" && cmake --build --preset "$preset" -j "$jobs")
    fi
}
