#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# Compiler results are cached in the build tree, by paths relative to this folder: a rebuild takes
# what did not change from there, and so does the end-to-end test that builds a fresh copy of the
# repository below build/ with the README's commands (the server and the module once more).
export CCACHE_DIR="$PWD/build/ccache" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
