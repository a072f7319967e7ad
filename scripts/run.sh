#!/usr/bin/env bash
# Sets up and builds (see setup.sh), then runs the program: the window where
# there is a display, otherwise the command-line tool on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${LUCENTO_BUILD_DIR:-build}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$build_dir/app/lucento" ]; then
  exec "$build_dir/app/lucento" "$@"
elif [ -x "$build_dir/cli/lucento-cli" ]; then
  mkdir -p "$build_dir/sample-out"
  exec "$build_dir/cli/lucento-cli" --force --blur small -o "$build_dir/sample-out/sample_deblur.png" resources/sample/sample.png
else
  echo "Built. The program itself is not there yet."
fi
