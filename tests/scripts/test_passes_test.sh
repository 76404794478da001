#!/usr/bin/env bash
# scripts/test against stand-ins for cmake and ctest on PATH: whatever the
# ASan/UBSan pass does (its build or its tests fail), the ThreadSanitizer
# pass still builds and runs its suites; the end of the output names how
# each pass ended, and the exit status is non-zero when either failed.
#
#   test_passes_test.sh <path of scripts/test>
set -uo pipefail
script=${1:?the path of scripts/test}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A repository of its own for each case: scripts/test as it stands, a
# bootstrap that does nothing, and stand-ins that log their calls and fail
# where the case says ($FAIL: words among asan-build, asan-tests,
# tsan-build, tsan-tests, includes: the include check that CI runs beside
# the tests).
make_case() {
  local dir=$1
  mkdir -p "$dir/repo/scripts" "$dir/bin"
  cp "$script" "$dir/repo/scripts/test"
  printf '#!/usr/bin/env bash\nexit 0\n' > "$dir/repo/scripts/bootstrap"
  cat > "$dir/repo/scripts/check-includes" <<'STUB'
#!/usr/bin/env bash
echo "check-includes $*" >> "$STUB_LOG"
[[ " $FAIL " == *" includes "* ]] && { echo "tests/x_test.cpp: does not compile on its own"; exit 1; }
exit 0
STUB
  cat > "$dir/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >> "$STUB_LOG"
case "$*" in
  "--build --preset test"*) [[ " $FAIL " == *" asan-build "* ]] && exit 1 ;;
  "--build --preset tsan"*) [[ " $FAIL " == *" tsan-build "* ]] && exit 1 ;;
esac
exit 0
STUB
  cat > "$dir/bin/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest $*" >> "$STUB_LOG"
case "$*" in
  "--preset test"*) [[ " $FAIL " == *" asan-tests "* ]] && exit 8 ;;
  "--preset tsan"*) [[ " $FAIL " == *" tsan-tests "* ]] && exit 8 ;;
esac
exit 0
STUB
  chmod +x "$dir/repo/scripts/"* "$dir/bin/"*
}

# run_case <name> <failures> <expected exit: 0 or nonzero> <asan line> <tsan line> <tsan tests run: yes/no>
run_case() {
  local name=$1 failing=$2 expect=$3 asan=$4 tsan=$5 tsanRun=$6 dir="$work/$1" status=0
  make_case "$dir"
  CI=true FAIL="$failing" STUB_LOG="$dir/calls" PATH="$dir/bin:$PATH" "$dir/repo/scripts/test" >"$dir/out" 2>&1 || status=$?
  if [ "$expect" = 0 ] && [ "$status" != 0 ]; then fail "$name: exit $status, expected 0"; fi
  if [ "$expect" != 0 ] && [ "$status" = 0 ]; then fail "$name: exit 0, expected a failure"; fi
  grep -qxF "ASan/UBSan pass: $asan" "$dir/out" || fail "$name: no line 'ASan/UBSan pass: $asan'"
  grep -qxF "TSan pass:       $tsan" "$dir/out" || fail "$name: no line 'TSan pass: $tsan'"
  if [ "$tsanRun" = yes ]; then
    grep -q '^ctest --preset tsan' "$dir/calls" || fail "$name: the TSan suites did not run"
  else
    grep -q '^ctest --preset tsan' "$dir/calls" && fail "$name: the TSan suites ran"
  fi
  if [ "$failures" != 0 ]; then
    echo "--- $name output:" >&2
    cat "$dir/out" >&2
  fi
}

run_case both-pass "" 0 "passed" "passed" yes
run_case asan-tests-fail "asan-tests" 1 "failed: tests (the failing ones are listed above)" "passed" yes
run_case asan-build-fails "asan-build" 1 "failed: build" "passed" yes
run_case tsan-tests-fail "tsan-tests" 1 "passed" "failed: tests (the failing ones are listed above)" yes
run_case both-fail "asan-tests tsan-tests" 1 "failed: tests (the failing ones are listed above)" \
  "failed: tests (the failing ones are listed above)" yes
run_case tsan-build-fails "tsan-build" 1 "passed" "failed: build" no
run_case includes-fail "includes" 1 "failed: a test file does not compile on its own (listed above)" "passed" yes
run_case includes-and-asan-tests-fail "includes asan-tests" 1 "failed: tests (the failing ones are listed above)" \
  "passed" yes

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all cases passed"
