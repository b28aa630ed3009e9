#!/usr/bin/env bash
# Builds and runs every test: the release build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build (threaded
# components; GL tests left out) and the fuzz targets for a bounded time.
# Tests that need a display run under one Xvfb server.
#
# Environment:
#   ORBALUNE_TEST_PRESETS  which builds to test (default: "release asan tsan fuzz")
#   ORBALUNE_FUZZ_SECONDS  time per fuzz target (default: 20)
set -euo pipefail
source "$(dirname "$0")/common.sh"

presets=${ORBALUNE_TEST_PRESETS:-release asan tsan fuzz}
prefix=$(deps_prefix)
supp=$root/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1}

run_ctest() { # preset [ctest args]
    local preset=$1
    shift
    echo "== tests: $preset"
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
        ctest --test-dir "$root/build/$preset" -j "$jobs" --output-on-failure "$@"
}

for preset in $presets; do
    case $preset in
    release | asan)
        configure_preset "$preset" "$prefix"
        build_preset "$preset"
        run_ctest "$preset"
        ;;
    tsan)
        configure_preset "$preset" "$prefix" -DORBALUNE_BUILD_TOOLS=OFF
        build_preset "$preset"
        run_ctest "$preset" -LE 'gl|e2e|tools'
        ;;
    fuzz)
        [ -f "$root/tests/fuzz/CMakeLists.txt" ] || continue
        echo "== fuzz targets"
        configure_preset fuzz "$prefix"
        build_preset fuzz
        for target in "$root"/build/fuzz/tests/fuzz/fuzz_*; do
            [ -x "$target" ] || continue
            name=$(basename "$target")
            corpus=$(mktemp -d)
            seeds=$root/tests/fuzz/corpus/${name#fuzz_}
            [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
            echo "-- $name"
            "$target" -max_total_time="${ORBALUNE_FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" \
                >"$corpus.log" 2>&1 || { tail -n 60 "$corpus.log"; exit 1; }
            grep -E '^Done|^#[0-9]+.*DONE' "$corpus.log" | tail -n 1 || true
            rm -rf "$corpus" "$corpus.log"
        done
        ;;
    *)
        echo "unknown preset: $preset" >&2
        exit 2
        ;;
    esac
done
