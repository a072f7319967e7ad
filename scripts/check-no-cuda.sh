#!/usr/bin/env bash
# Checks that Lucento builds and its core tests pass without CUDA: configures
# the numerical core and its tests with LUCENTO_WITH_CUDA=OFF (no window, no
# benchmarks), builds them and runs them. The GPU engine is then built
# against our own stand-in device layer, whose device query fails.
# Folder: build-cuda-off (another one with LUCENTO_NO_CUDA_BUILD_DIR); extra
# CTest arguments (e.g. "-E test_deconv_levin" to skip a long test) with
# LUCENTO_NO_CUDA_CTEST_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LUCENTO_NO_CUDA_BUILD_DIR:-build-cuda-off}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
      -DLUCENTO_WITH_CUDA=OFF -DLUCENTO_BUILD_GUI=OFF -DLUCENTO_BUILD_BENCH=OFF \
      -DLUCENTO_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# Nothing of the CUDA toolkit may reach this build.
if readelf -d "$build_dir/tests/cuda/test_cufft_device" | grep -qE 'libcudart|libcufft'; then
  echo "check-no-cuda: the build without CUDA still links the CUDA libraries" >&2
  exit 1
fi

cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" -L core ${LUCENTO_NO_CUDA_CTEST_ARGS:-}
