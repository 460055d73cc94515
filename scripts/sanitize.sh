#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs
# every test there: the C++ tests, the fuzz corpus replays and the end-to-end suite against the
# sanitized server. Any sanitizer report fails the run, leaks included.
#   scripts/sanitize.sh            everything
#   scripts/sanitize.sh -R REGEX   only the tests ctest selects with REGEX (e.g. -E e2e to skip it),
#                                  and only the programs they run are built
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${JOBS:-$(nproc)}

# The interpreter is not sanitized, so the tests that import the sanitized Python module get the
# runtime preloaded; only they do, since other programs (curl among them) hang under it.
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# Every check is on, the dynamic-type one included. That check reads a vtable it has not seen
# before through a pipe, which cannot be opened in a process that has used every descriptor; the
# one server test that does so on purpose makes the same checked calls once beforehand.
# -O1 and line tables only: reports keep their file and line, and the build takes half the time
# it takes at -O2 with full debug information.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVONDRIK_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVONDRIK_TEST_PRELOAD="$preload" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
# What the selected tests run: the C++ test programs and corpus replays, and everything else (the
# server and the Python module) only when an end-to-end or Python test is among them.
cmake --build build-asan --target cxx_tests -j"$jobs"
selected=$(ctest --test-dir build-asan -N "$@")
if grep -qE '^ *Test +#[0-9]+: (e2e|python_)' <<<"$selected"; then
  cmake --build build-asan -j"$jobs"
fi

# Each sanitized process, test programs and servers started by the end-to-end suite alike,
# writes its reports to a file of its own here; the run fails when any exists.
reports=$(pwd)/build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
# In the interpreters that import the module, the interpreter's own leaks are not ours.
# LeakSanitizer's scan of dynamically loaded modules' thread-local storage crashes in an interpreter
# that has loaded many extension modules, so thread-local storage is not scanned (fewer roots can
# only report more, never hide a leak); what the loader keeps of loaded modules was reached only
# through it, and is the loader's own.
printf 'leak:python3\nleak:add_name_to_object\nleak:_dl_map_object_deps\n' >build-asan/lsan.supp
export LSAN_OPTIONS="suppressions=$(pwd)/build-asan/lsan.supp:print_suppressions=0:use_tls=0"


status=0
ctest --test-dir build-asan --output-on-failure -j"$jobs" "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitizer reports found" >&2
  exit 1
fi
exit $status
