#!/usr/bin/env bash
# Builds the numerical core and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (a separate build folder, no Qt) and runs the
# core tests through CTest. Any report of either sanitizer fails the test.
#
#   scripts/sanitize.sh            build-asan, all core tests
#   LUCENTO_ASAN_DIR=dir LUCENTO_ASAN_EXCLUDE=regex scripts/sanitize.sh   (tests left out)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LUCENTO_ASAN_DIR:-build-asan}
jobs=${LUCENTO_JOBS:-$(nproc)}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# The GPU engine is built against the stand-in layer: the CUDA runtime does
# not run under AddressSanitizer, and the emulated-device test still checks
# the engine's own code.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUCENTO_BUILD_GUI=OFF -DLUCENTO_BUILD_BENCH=OFF -DLUCENTO_WITH_CUDA=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Fewer FFTW threads keep the sanitized runs within the CI's two cores.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}

# test_deconv_levin deconvolves the 32 benchmark pictures: six minutes under
# the sanitizers for code that test_deconv_solver and test_pipeline already
# cover. LUCENTO_ASAN_EXCLUDE="" runs it too.
exclude=${LUCENTO_ASAN_EXCLUDE-^test_deconv_levin\$}
ctest_args=(--test-dir "$build_dir" -L core --output-on-failure -j "$jobs")
if [ -n "$exclude" ]; then
  ctest_args+=(-E "$exclude")
fi
start=$(date +%s)
ctest "${ctest_args[@]}"
echo "sanitize: core tests passed under ASan+UBSan in $(( $(date +%s) - start )) s"
