#!/usr/bin/env bash
# Builds and tests everything: the Linux Release build, the same under ASan+UBSan, the unit,
# integration and multi-process tests under ThreadSanitizer, the Windows
# cross build under Wine, the libFuzzer targets for a bounded time and a benchmark smoke
# run. Installs missing Debian packages first. Every step runs even when an earlier one
# failed; the script ends with a summary and exits non-zero when any step failed.
#
# Environment (for developers; CI runs everything and ignores the SKF_SKIP_* switches):
#   SKF_SKIP_LINUX=1 SKF_SKIP_ASAN=1 SKF_SKIP_TSAN=1 SKF_SKIP_PCSC=1 SKF_SKIP_SDFUSE=1 SKF_SKIP_WINE=1 SKF_SKIP_FUZZ=1
#   SKF_SKIP_BENCH=1
#   SKF_JOBS=N             parallel tests (default: number of processors)
#   SKF_FUZZ_SECONDS=N     time per fuzz target (default 60; shortened to keep all targets
#                          within SKF_FUZZ_BUDGET seconds, default 300)
#   ZMT300_CACHE=DIR       cache outside the checkout for the mingw OpenSSL and the Wine
#                          prefix (default /var/cache/zmt300)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT" || exit 1

if [ -z "${ZMT300_CACHE:-}" ]; then
  if [ "$(id -u)" -eq 0 ] || [ -w /var/cache/zmt300 ]; then
    ZMT300_CACHE=/var/cache/zmt300
  else
    ZMT300_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/zmt300
  fi
fi
export ZMT300_CACHE
JOBS=${SKF_JOBS:-$(nproc 2>/dev/null || echo 4)}
BUILD=$ROOT/build
LOGS=$BUILD/logs
mkdir -p "$LOGS"

export DEBIAN_FRONTEND=noninteractive
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

say() { printf '\n=== %s\n' "$*"; }

skipped() {
  local var=$1
  if [ "${CI:-}" = true ]; then return 1; fi
  [ "${!var:-0}" = 1 ]
}

# --- step bookkeeping -------------------------------------------------------------------
STEP_NAMES=()
STEP_STATUS=()
STEP_TIME=()
STEP_DETAIL=()
ANY_FAILED=0
CT_PASSED=0
CT_FAILED=0
# A command that run_ctest puts in front of ctest (empty: none).
CTEST_PREFIX=()

# record <name> <status> <seconds> <detail file or empty>
record() {
  STEP_NAMES+=("$1"); STEP_STATUS+=("$2"); STEP_TIME+=("$3"); STEP_DETAIL+=("${4:-}")
  [ "$2" != FAILED ] || ANY_FAILED=1
}

# run_step <name> <function> [args...]: runs the function, records its result and time.
# A function may write a short summary to "$DETAIL" for the final report.
run_step() {
  local name=$1; shift
  local t0=$SECONDS rc
  DETAIL="$LOGS/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_').summary"
  : >"$DETAIL"
  say "$name"
  "$@"; rc=$?
  local status=ok
  [ $rc -eq 0 ] || status=FAILED
  [ $rc -ne 77 ] || status=skipped
  record "$name" "$status" $((SECONDS - t0)) "$DETAIL"
  printf '=== %s: %s (%ss)\n' "$name" "$status" $((SECONDS - t0))
  return 0
}

# Runs ctest, keeps CTest's closing summary for the report and adds up the counts.
run_ctest() {
  local dir=$1; shift
  local log="$DETAIL.ctest.log" rc
  "${CTEST_PREFIX[@]}" ctest --test-dir "$dir" -j"$JOBS" --output-on-failure "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if grep -q 'tests passed, ' "$log"; then
    sed -n '/tests passed, /,$p' "$log" | grep -v -e '^Errors while running CTest' \
      -e '^Output from these tests are in:' -e '^Use "--rerun-failed' >>"$DETAIL"
    local line total failed
    line=$(grep 'tests passed, ' "$log" | tail -n1)
    failed=$(printf '%s\n' "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(printf '%s\n' "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    CT_FAILED=$((CT_FAILED + failed))
    CT_PASSED=$((CT_PASSED + total - failed))
  elif grep -q 'No tests were found' "$log"; then
    echo "no tests found" >>"$DETAIL"
  else
    echo "ctest ended without a summary (exit $rc)" >>"$DETAIL"
    [ $rc -ne 0 ] || rc=1
  fi
  return $rc
}

# configure_and_build <build dir> <cmake args...>: warnings are errors in every CI build.
configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DSKF_WERROR=ON "$@" || { echo "configure failed" >>"$DETAIL"; return 1; }
  ninja -C "$dir" || { echo "build failed" >>"$DETAIL"; return 1; }
}

# --- layers and formatting --------------------------------------------------------------
# The include order of the layers (DESIGN.md 6): the tree passes, and the fixture tree with
# one upward include fails, so a broken check cannot pass silently.
step_layers() {
  bash "$ROOT/scripts/check-layers.sh" "$ROOT" || { echo "upward include in the tree" >>"$DETAIL"; return 1; }
  if bash "$ROOT/scripts/check-layers.sh" "$ROOT/tests/layercheck/upward" >/dev/null; then
    echo "the layer check passed its failing fixture" >>"$DETAIL"
    return 1
  fi
  echo "layer order kept; fixture refused" >>"$DETAIL"
}

# Every C and C++ source of the project in the style of .clang-format.
step_format() {
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files '*.cpp' '*.h' '*.c' | grep -v '^tests/layercheck/')
  if ! clang-format --dry-run --Werror "${files[@]}" >"$LOGS/format.log" 2>&1; then
    grep -c 'warning:' "$LOGS/format.log" | sed 's/$/ formatting differences (clang-format -i)/' >>"$DETAIL"
    head -20 "$LOGS/format.log"
    return 1
  fi
}

# --- 0. packages ------------------------------------------------------------------------
PACKAGES=(g++ clang libclang-rt-14-dev clang-format git cmake ninja-build make perl libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  pkgconf libpcsclite-dev pcscd vsmartcard-vpcd procps libfuse3-dev fuse3 valgrind)

step_packages() { install_packages "${PACKAGES[@]}"; }

# --- 1. Linux ---------------------------------------------------------------------------
# The Release build a user makes (its tests include installing it and using the installed
# tree with pkg-config and find_package).
LINUX_BUILT=0
step_linux() {
  skipped SKF_SKIP_LINUX && return 77
  configure_and_build "$BUILD/linux" -DCMAKE_BUILD_TYPE=Release || return 1
  LINUX_BUILT=1
  run_ctest "$BUILD/linux" -LE 'pcsc|sdfuse'
}

# --- 2. ASan + UBSan --------------------------------------------------------------------
ASAN_BUILT=0
step_asan() {
  skipped SKF_SKIP_ASAN && return 77
  configure_and_build "$BUILD/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_SANITIZE=ON \
    -DSKF_BUILD_BENCH=OFF || return 1
  ASAN_BUILT=1
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    run_ctest "$BUILD/asan" -LE 'pcsc|sdfuse'
}

# --- 2a. ThreadSanitizer ----------------------------------------------------------------
# The unit, integration and multi-process tests once, under ThreadSanitizer. Every report
# fails its test (exit code 66), also in child processes; tests/tsan.supp holds the few
# suppressions, each with its reason. Where the kernel's address randomisation leaves no
# room for the TSan runtime ("unexpected memory mapping", large vm.mmap_rnd_bits), the tests
# run without randomisation.
step_tsan() {
  skipped SKF_SKIP_TSAN && return 77
  configure_and_build "$BUILD/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_TSAN=ON \
    -DSKF_BUILD_BENCH=OFF || return 1
  local probe="$BUILD/tsan/tests/platform/platform_tests" out
  out=$("$probe" --gtest_list_tests 2>&1 >/dev/null)
  if [ $? -ne 0 ] && printf '%s\n' "$out" | grep -q 'unexpected memory mapping'; then
    echo "TSan runtime refused the address layout: tests run with setarch -R" | tee -a "$DETAIL"
    CTEST_PREFIX=(setarch "$(uname -m)" -R)
  fi
  local rc=0
  TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$ROOT/tests/tsan.supp:second_deadlock_stack=1} \
    run_ctest "$BUILD/tsan" -L 'unit|integration|multiproc' -LE 'pcsc|sdfuse|wine' || rc=$?
  CTEST_PREFIX=()
  return $rc
}

# --- 2b. real pcscd with vtokend behind the vpcd driver ---------------------------------
# The tests of label pcsc, in the Linux build and, when it was built, the sanitized one.
# pcsc-env.sh installs the reader configuration, starts pcscd and vtokend, stops and starts
# pcscd for the tests that ask it (ZMT300_PCSC_CTL) and stops both at the end.
step_pcsc() {
  skipped SKF_SKIP_PCSC && return 77
  if [ "$LINUX_BUILT" != 1 ]; then
    echo "the Linux build did not complete" | tee -a "$DETAIL"
    return 77
  fi
  local ctl="$ROOT/scripts/pcsc-env.sh" rc=0 vtokend="$BUILD/linux/vtoken/pcsc/vtokend"
  if [ ! -x "$vtokend" ]; then
    echo "no vtokend in the Linux build" | tee -a "$DETAIL"
    return 77
  fi
  export ZMT300_PCSC_RUN="$BUILD/pcsc-run"
  if ! bash "$ctl" start "$vtokend"; then
    echo "pcscd or vtokend did not start (logs in $ZMT300_PCSC_RUN)" | tee -a "$DETAIL"
    bash "$ctl" stop
    return 1
  fi
  ZMT300_PCSC_CTL="$ctl" run_ctest "$BUILD/linux" -L pcsc || rc=1
  if [ "$ASAN_BUILT" = 1 ]; then
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ZMT300_PCSC_CTL="$ctl" run_ctest "$BUILD/asan" -L pcsc || rc=1
  fi
  bash "$ctl" stop
  return $rc
}

# --- 2c. the SD-card channel over FUSE ---------------------------------------------------
# The tests of label sdfuse (vtsdfused mounts under the tests' temporary directories), in
# both builds. Mounts that an interrupted run left behind are removed first and last. In
# CI an unusable FUSE fails the step instead of skipping it.
clean_sd_mounts() {
  local m
  awk '$3 == "fuse.vtsdfused" {print $2}' /proc/mounts 2>/dev/null | while read -r m; do
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}
step_sdfuse() {
  skipped SKF_SKIP_SDFUSE && return 77
  if [ "$LINUX_BUILT" != 1 ]; then
    echo "the Linux build did not complete" | tee -a "$DETAIL"
    return 77
  fi
  local require=0 rc=0
  [ "${CI:-}" = true ] && require=1
  clean_sd_mounts
  if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null 2>&1; then
    echo "FUSE is not usable here (no /dev/fuse or fusermount3)" | tee -a "$DETAIL"
    [ $require = 1 ] && return 1
    return 77
  fi
  SKF_REQUIRE_FUSE=$require run_ctest "$BUILD/linux" -L sdfuse || rc=1
  if [ "$ASAN_BUILT" = 1 ]; then
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    SKF_REQUIRE_FUSE=$require run_ctest "$BUILD/asan" -L sdfuse || rc=1
  fi
  clean_sd_mounts
  return $rc
}

# --- 3. mingw OpenSSL -------------------------------------------------------------------
OPENSSL_MINGW=
step_openssl() {
  skipped SKF_SKIP_WINE && return 77
  local out
  out=$(bash "$ROOT/scripts/build-openssl-mingw.sh") || return 1
  OPENSSL_MINGW=$(printf '%s\n' "$out" | tail -n1)
  [ -f "$OPENSSL_MINGW/lib/libcrypto.a" ] || return 1
  echo "$OPENSSL_MINGW" | tee -a "$DETAIL"
}

# --- 4. Windows build under Wine --------------------------------------------------------
step_wine() {
  skipped SKF_SKIP_WINE && return 77
  [ -n "$OPENSSL_MINGW" ] || { echo "no mingw OpenSSL" >>"$DETAIL"; return 1; }
  configure_and_build "$BUILD/win" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DOPENSSL_ROOT_DIR="$OPENSSL_MINGW" -DSKF_BUILD_BENCH=OFF || return 1

  export WINEPREFIX="$ZMT300_CACHE/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$ZMT300_CACHE"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "creating the Wine prefix $WINEPREFIX"
      wineboot -i && wineserver -w
    fi
    # No display here: the null graphics driver lets the monitors create their hidden
    # windows (without it user32 refuses every window).
    if ! grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null && wineserver -w
    fi
  ) 9>"$ZMT300_CACHE/.wineprefix.lock" || { echo "wineboot failed" >>"$DETAIL"; return 1; }
  run_ctest "$BUILD/win" -L wine
}

# --- 5. fuzzing -------------------------------------------------------------------------
step_fuzz() {
  skipped SKF_SKIP_FUZZ && return 77
  configure_and_build "$BUILD/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSKF_BUILD_FUZZ=ON -DSKF_SANITIZE=ON -DSKF_BUILD_TESTS=OFF -DSKF_BUILD_BENCH=OFF || return 1

  local targets=() f
  for f in "$ROOT"/fuzz/fuzz_*.cpp; do
    [ -f "$f" ] && targets+=("$(basename "$f" .cpp)")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets" | tee -a "$DETAIL"
    return 0
  fi

  # All targets together stay within the budget: run several at once, each for the same time.
  local n=${#targets[@]} budget=${SKF_FUZZ_BUDGET:-300} per=${SKF_FUZZ_SECONDS:-60}
  local par=$((JOBS / 2)); [ $par -ge 1 ] || par=1; [ $par -le $n ] || par=$n
  local rounds=$(((n + par - 1) / par))
  if [ $((rounds * per)) -gt "$budget" ]; then per=$((budget / rounds)); fi
  [ $per -ge 5 ] || per=5
  echo "$n target(s), ${per}s each, $par at a time"

  local tmp; tmp=$(mktemp -d "${TMPDIR:-/tmp}/skf-fuzz.XXXXXX")
  local crashes="$BUILD/fuzz/crashes"
  rm -rf "$crashes"

  fuzz_one() {
    local name=$1 dir="$tmp/$1" bin="$BUILD/fuzz/fuzz/$1" seed
    mkdir -p "$dir/corpus"
    for seed in "$ROOT/fuzz/corpus/${name#fuzz_}" "$ROOT/fuzz/corpus/$name"; do
      if [ -d "$seed" ]; then cp -R "$seed/." "$dir/corpus/"; break; fi
    done
    if [ ! -x "$bin" ]; then echo "missing binary" >"$dir/log"; echo 1 >"$dir/rc"; return; fi
    local rc=0
    # Each run has kernel objects of its own, so that runs of other checkouts or other
    # targets never share a mutex or a table with it.
    (cd "$dir" && ZMT300_IPC_PREFIX="fz$$_${name}_" ZMT300_REGISTRY="$dir/none.reg" timeout -k 10 $((per + 120)) "$bin" -max_total_time="$per" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" corpus) >"$dir/log" 2>&1 || rc=$?
    echo $rc >"$dir/rc"
  }

  local t running=0
  for t in "${targets[@]}"; do
    fuzz_one "$t" &
    running=$((running + 1))
    if [ $running -ge $par ]; then wait -n; running=$((running - 1)); fi
  done
  wait
  rm -f /dev/shm/fz$$_* 2>/dev/null

  local bad=0 rc execs
  for t in "${targets[@]}"; do
    rc=$(cat "$tmp/$t/rc" 2>/dev/null || echo 1)
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$tmp/$t/log" | grep -o '[0-9]*$' || true)
    if [ "$rc" = 0 ]; then
      echo "$t: ok (${execs:-?} runs in ${per}s)" | tee -a "$DETAIL"
    else
      bad=1
      echo "$t: FAILED (exit $rc)" | tee -a "$DETAIL"
      mkdir -p "$crashes/$t"
      cp "$tmp/$t/log" "$crashes/$t/" 2>/dev/null
      find "$tmp/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'slow-unit-*' \) -exec cp {} "$crashes/$t/" \;
      echo "  inputs and log kept in $crashes/$t" | tee -a "$DETAIL"
      tail -n 60 "$tmp/$t/log"
    fi
  done
  rm -rf "$tmp"
  return $bad
}

# --- 6. benchmark smoke run -------------------------------------------------------------
step_bench() {
  skipped SKF_SKIP_BENCH && return 77
  local bin="$BUILD/linux/bench/skf_bench"
  if [ "$LINUX_BUILT" != 1 ]; then
    echo "the Linux build did not complete" | tee -a "$DETAIL"
    return 77
  fi
  if [ ! -x "$bin" ]; then
    echo "no benchmark binary" | tee -a "$DETAIL"
    return 77
  fi
  local out="$DETAIL.bench.log" n
  "$bin" --benchmark_min_time=0.01 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  n=$(grep -c '^BM_' "$out" || true)
  echo "$n benchmark(s) ran, exit $rc" >>"$DETAIL"
  # The token commands of each SKF operation, on both in-process roads.
  local cmds="$BUILD/linux/bench/skf_commands" crc=0
  if [ -x "$cmds" ]; then
    "$cmds" 2>&1 | tee "$DETAIL.commands.log"
    crc=${PIPESTATUS[0]}
    echo "skf_commands: $(grep -c ' cold ' "$DETAIL.commands.log" || true) operation(s), exit $crc" >>"$DETAIL"
  else
    echo "no skf_commands binary" | tee -a "$DETAIL"
    crc=1
  fi
  [ "$rc" -eq 0 ] && [ "$crc" -eq 0 ]
}

T_START=$SECONDS
run_step "layer order" step_layers
run_step "packages" step_packages
run_step "formatting" step_format
run_step "linux release build and tests" step_linux
run_step "asan+ubsan build and tests" step_asan
run_step "tsan build and tests" step_tsan
run_step "pcsc tests with pcscd and vtokend" step_pcsc
run_step "SD-card channel over FUSE" step_sdfuse
run_step "mingw OpenSSL" step_openssl
run_step "windows build and tests under wine" step_wine
run_step "fuzzing" step_fuzz
run_step "benchmark smoke run" step_bench

# --- summary ----------------------------------------------------------------------------
printf '\n======================== summary ========================\n'
for i in "${!STEP_NAMES[@]}"; do
  printf '%-8s %5ss  %s\n' "${STEP_STATUS[$i]}" "${STEP_TIME[$i]}" "${STEP_NAMES[$i]}"
  if [ -s "${STEP_DETAIL[$i]}" ]; then sed 's/^/           /' "${STEP_DETAIL[$i]}"; fi
done
printf 'total %ss\n' $((SECONDS - T_START))
if [ $ANY_FAILED -ne 0 ]; then
  echo "test.sh: some steps FAILED"
else
  echo "test.sh: all steps passed"
fi
echo "ctest: $CT_PASSED passed, $CT_FAILED failed"
exit $ANY_FAILED
