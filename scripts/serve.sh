#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it on 127.0.0.1:5120 over SQLite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
server=build/server/vondrik-server
args=(--host 127.0.0.1 --port 5120 --storage sqlite "$@")
if [ ! -x "$server" ]; then
  echo "vondrik-server is not part of this build yet; it will run: $server ${args[*]}"
  exit 0
fi
exec "$server" "${args[@]}"
