#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the plain build (mimalloc) with all tests,
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the integration, soak, threaded service and cluster tests under ThreadSanitizer,
#   4. each libFuzzer target for a bounded time (FUZZ_SECONDS, default 30).
# After the plain build's tests it also builds the Debian package, installs it
# with dpkg and runs the installed programs (one test in the tally).
# Ends with one line "tests: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh || exit 1

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=0}

passed=0
failed=0
failed_steps=()

# run_ctest NAME BUILD_DIR [ctest args...]: runs ctest and adds its counts.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: ctest $*"
  local out t0
  out=$(mktemp)
  t0=$(date +%s)
  ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  echo "== $name: tests took $(( $(date +%s) - t0 ))s"
  local line total nfail
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$out" | tail -1)
  rm -f "$out"
  if [ -z "$line" ]; then
    echo "== $name: ctest ran no test (status $rc)"
    failed=$((failed + 1))
    failed_steps+=("$name")
    return
  fi
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  nfail=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
  if [ "$rc" -ne 0 ] || [ "$nfail" -ne 0 ]; then failed_steps+=("$name"); fi
}

# build NAME BUILD_DIR [cmake args...]: configures and builds everything, or
# only the targets whose names match ONLY_TARGETS (a regular expression).
build() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: configure and build in $dir"
  local t0
  t0=$(date +%s)
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    failed=$((failed + 1))
    failed_steps+=("$name build")
    return 1
  fi
  local targets=()
  if [ -n "${ONLY_TARGETS:-}" ]; then
    mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n -E "s/^(${ONLY_TARGETS}): .*/\1/p" | sort -u)
    if [ ${#targets[@]} -gt 0 ]; then targets=(--target "${targets[@]}"); fi
  fi
  if ! cmake --build "$dir" -j "$(nproc)" "${targets[@]}"; then
    failed=$((failed + 1))
    failed_steps+=("$name build")
    return 1
  fi
  echo "== $name: built in $(( $(date +%s) - t0 ))s"
}

start=$(date +%s)

if build plain build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest plain build -j2

  # ---- The Debian package from the plain build: cpack, dpkg -i on this
  # machine, then the installed programs run. One test in the tally. ----
  package_check() {
    local log=build/package.log deb scratch sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    if ! (cd build && cpack -G DEB) >"$log" 2>&1; then
      echo "== package: cpack -G DEB failed:"; cat "$log"; return 1
    fi
    deb=$(ls -t build/orvex-server_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ] || ! $sudo dpkg -i "$deb" >>"$log" 2>&1; then
      echo "== package: dpkg -i ${deb:-(no .deb made)} failed:"; cat "$log"; return 1
    fi
    scratch=$(mktemp -d)
    # -h reads the installed config.json and writes ./logs under the start directory.
    if ! (cd "$scratch" && /usr/sbin/orvex_server -h) >"$scratch/server.txt" 2>&1 ||
        ! grep -q "orvex_server {options}" "$scratch/server.txt"; then
      echo "== package: the installed orvex_server -h failed:"; cat "$scratch/server.txt"; rm -rf "$scratch"; return 1
    fi
    if ! /usr/bin/orvex_probe --help >"$scratch/probe.txt" 2>&1 || ! grep -q "usage: orvex_probe" "$scratch/probe.txt"; then
      echo "== package: the installed orvex_probe --help failed:"; cat "$scratch/probe.txt"; rm -rf "$scratch"; return 1
    fi
    rm -rf "$scratch"
    echo "== package: $deb installed; orvex_server -h and orvex_probe --help run"
  }
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "== package: not run: dpkg -i needs root or sudo"
  elif package_check; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_steps+=("package")
  fi
fi

# The sanitizer builds: -O1 with line tables only. Reports still name file and
# line, and the two trees build in about half the time of -O2 -g.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_BENCH=OFF
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

if build asan build-asan "${sanitizer_flags[@]}" -DORVEX_SANITIZE=address; then
  run_ctest asan build-asan -j2
fi

# Only what the integration, soak, threads and cluster tests run is built under ThreadSanitizer.
if ONLY_TARGETS='tests_integration|tests_soak|tests_threads|tests_cluster' build tsan build-tsan "${sanitizer_flags[@]}" -DORVEX_SANITIZE=thread; then
  run_ctest tsan build-tsan -j2 -L "integration|soak|threads|cluster"
fi

if ONLY_TARGETS='fuzz_[A-Za-z0-9_]+' build fuzz build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_FUZZ=ON -DORVEX_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
  shopt -s nullglob
  for fuzzer in build-fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus=$(mktemp -d)
    seeds="tests/fuzz/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
    echo "== fuzz: $name for ${FUZZ_SECONDS}s"
    if "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$corpus" >"build-fuzz/$name.log" 2>&1; then
      passed=$((passed + 1))
      tail -5 "build-fuzz/$name.log"
    else
      tail -60 "build-fuzz/$name.log"
      failed=$((failed + 1))
      failed_steps+=("fuzz $name")
    fi
    rm -rf "$corpus"
  done
fi

echo "== finished in $(( $(date +%s) - start ))s"
if [ ${#failed_steps[@]} -ne 0 ]; then echo "== failed: ${failed_steps[*]}"; fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
