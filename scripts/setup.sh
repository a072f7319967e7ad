#!/usr/bin/env bash
# Installs what the build needs (Debian packages), then configures and builds
# Lucento in Release. Idempotent: quick when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config qtbase5-dev libqt5svg5-dev libfftw3-dev qt5-image-formats-plugins
          libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth imagemagick libexiv2-dev
          python3 python3-numpy python3-scipy python3-pil)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

build_dir=${LUCENTO_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release ${LUCENTO_CMAKE_ARGS:-}
fi
cmake --build "$build_dir" -j "$(nproc)"
