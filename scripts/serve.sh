#!/usr/bin/env bash
# Installs what is missing, builds the server and the Python module and starts the server in this
# folder. Every argument goes to the server as it is; without any it listens on 127.0.0.1:5120
# over SQLite (vondrik.db here), its own defaults, which VONDRIK_* variables change too:
#   scripts/serve.sh --port 5741
#   scripts/serve.sh --storage file --data-dir data
# JOBS sets the number of parallel compile jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The server and the module the quick start imports (scripts/test.sh builds the tests and
# benchmarks); what is up to date says nothing, so an unchanged tree starts at once and quietly.
cmake --build build --target vondrik-server vondrik -j"${JOBS:-$(nproc)}" |
  { grep --line-buffered -v -E '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies' || true; }
exec build/server/vondrik-server "$@"
