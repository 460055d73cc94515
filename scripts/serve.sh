#!/usr/bin/env bash
# Installs what is missing, builds the server alone and starts it in this folder. Every argument
# goes to the server as it is; without any it listens on 127.0.0.1:5120 over SQLite (vondrik.db
# here), its own defaults, which VONDRIK_* variables change too:
#   scripts/serve.sh --port 5741
#   scripts/serve.sh --storage file --data-dir data
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the server needs (scripts/test.sh builds the tests and benchmarks); what is up to date
# says nothing, so an unchanged tree starts at once and quietly.
cmake --build build --target vondrik-server -j"$(nproc)" |
  { grep --line-buffered -v -E '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies' || true; }
exec build/server/vondrik-server "$@"
