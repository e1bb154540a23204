#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BIN="${BUILD_DIR:-build}/bin/corvane"
if [ -x "$BIN" ]; then
  "$BIN" --version
  "$BIN" rules
else
  echo "corvane is not built yet" >&2
fi
