#!/usr/bin/env bash
# Fuzzes one parser with AFL++ for a while:  scripts/fuzz.sh TARGET SECONDS
#
# TARGET is a file name from tests/fuzz/ without ".cpp" (envelope, json_reader, ...). The program
# is built in build-fuzz/ with afl-g++-fast, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs in persistent mode from the target's corpus. Findings go to $FUZZ_OUT/TARGET (default
# build-fuzz/out/TARGET); a rerun resumes there. Exits non-zero when crashes or hangs were saved:
# fix them and copy the inputs into tests/fuzz/corpus/TARGET so the replay test keeps them fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS   (targets: $(cd tests/fuzz && ls *.cpp | sed 's/\.cpp$//' | tr '\n' ' '))" >&2
  exit 2
fi
target=$1
seconds=$2
if [ ! -f "tests/fuzz/$target.cpp" ]; then
  echo "unknown target '$target'" >&2
  exit 2
fi

scripts/setup.sh afl++ gcc-12-plugin-dev
mkdir -p build-fuzz

# Debian's AFL++ plugin may come from an earlier package revision of the same GCC, which GCC's
# plugin check refuses; then a small proxy plugin loads it (see its comment).
probe=build-fuzz/probe.cpp
echo 'int main() { return 0; }' >"$probe"
if ! afl-g++-fast -c "$probe" -o "$probe.o" >/dev/null 2>&1; then
  plugins=$(pwd)/build-fuzz/afl-path
  mkdir -p "$plugins"
  for f in /usr/lib/afl/*; do
    [ "$(basename "$f")" = afl-gcc-pass.so ] || ln -sf "$f" "$plugins/"
  done
  g++ -shared -fPIC -O2 -DAFL_GCC_PASS='"/usr/lib/afl/afl-gcc-pass.so"' tests/fuzz/harness/afl_plugin_shim.cpp \
    -o "$plugins/afl-gcc-pass.so" -ldl
  export AFL_PATH=$plugins
  afl-g++-fast -c "$probe" -o "$probe.o"
fi
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=afl-g++-fast -DVONDRIK_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build build-fuzz --target "fuzz_$target" -j"${JOBS:-2}"

out=${FUZZ_OUT:-build-fuzz/out}/$target
mkdir -p "$(dirname "$out")"
dict=()
[ -f "tests/fuzz/dict/$target.dict" ] && dict=(-x "tests/fuzz/dict/$target.dict")

# Leaks are not tracked inside the persistent loop; the replay under scripts/sanitize.sh sees them.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_AUTORESUME=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
afl-fuzz -V "$seconds" -m none -t 2000 -i "tests/fuzz/corpus/$target" -o "$out" "${dict[@]}" \
  -- "build-fuzz/tests/fuzz/fuzz_$target" >"$out.log" 2>&1 || { tail -n 30 "$out.log" >&2; exit 1; }

stats=$out/default/fuzzer_stats
field() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
echo "$target: $(field run_time)s, $(field execs_done) executions, $(field corpus_count) paths," \
  "$(field saved_crashes) crashes, $(field saved_hangs) hangs"
found=$(find "$out/default/crashes" "$out/default/hangs" -type f -name 'id:*' 2>/dev/null)
if [ -n "$found" ]; then
  echo "$found" >&2
  exit 1
fi
