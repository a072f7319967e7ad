#!/usr/bin/env bash
# Builds the libFuzzer target (fuzz/, clang, its own build folder) and runs
# it for a number of seconds on a working copy of fuzz/corpus/. The files
# of fuzz/regressions/ (inputs that once failed) are run first, once each.
# A finding is written to <build>/artifacts/ and fails the script.
#
#   scripts/fuzz.sh [seconds]     default 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_dir=${LUCENTO_FUZZ_DIR:-build-fuzz}
jobs=${LUCENTO_JOBS:-$(nproc)}

fuzzer_lib() { [ -n "$(command -v clang++)" ] && [ -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; }
packages=(clang libclang-rt-14-dev libomp-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || ! fuzzer_lib; then
  echo "fuzz: installing ${missing[*]:-clang libclang-rt-14-dev}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S fuzz -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target fuzz_picture

target="$build_dir/fuzz_picture"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export OMP_NUM_THREADS=1
export QT_QPA_PLATFORM=offscreen

# Every input that once failed must pass now.
shopt -s nullglob
regressions=()
for f in fuzz/regressions/*; do
  case "$f" in *.md) ;; *) regressions+=("$f") ;; esac
done
if [ "${#regressions[@]}" -gt 0 ]; then
  "$target" -rss_limit_mb=2048 -timeout=60 "${regressions[@]}"
  echo "fuzz: ${#regressions[@]} regression inputs pass"
fi

# Fuzz on a working copy, so that the committed seeds stay as they are.
work="$build_dir/corpus"
mkdir -p "$work" "$build_dir/artifacts"
cp -n fuzz/corpus/* "$work"/ 2>/dev/null || true
# Leaks are left to the regression run above and to the sanitizer build:
# checking every input for them runs each one twice.
"$target" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=2048 -detect_leaks=0 \
  -dict=fuzz/picture.dict -artifact_prefix="$build_dir/artifacts/" -print_final_stats=1 "$work"
echo "fuzz: no finding in $seconds s; corpus in $work ($(ls "$work" | wc -l) inputs)"
