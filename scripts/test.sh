#!/usr/bin/env bash
# Sets up and builds (see setup.sh), then runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
cd "${LUCENTO_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)"
