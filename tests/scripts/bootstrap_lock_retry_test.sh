#!/usr/bin/env bash
# scripts/bootstrap against stand-ins for the package tools on PATH: one
# package reads as missing, and apt-get fails as it does while another
# apt-get holds the lists lock. The lock failures are tried again (by their
# message: the lock's holder is gone when fuser looks), within the bound; any
# other failure ends bootstrap at once; a lock held past the bound ends it
# with its message.
#
#   bootstrap_lock_retry_test.sh <path of scripts/bootstrap>
set -uo pipefail
bootstrap=${1:?the path of scripts/bootstrap}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The stand-ins: dpkg-query reports the first package it is asked about as
# missing and every other one installed (at version 1.0); apt-get fails with $APT_ERROR for
# its first $APT_FAILURES calls and logs every call; fuser sees no holder;
# sudo runs the command.
make_stubs() {
  local bin=$1
  mkdir -p "$bin"
  cat > "$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
if [ ! -e "$STUB_STATE/asked" ]; then
  touch "$STUB_STATE/asked"
  echo "${@: -1}" > "$STUB_STATE/missing"
  exit 1
fi
case "$*" in
  *'${Version}'*) printf '1.0' ;;
  *) printf 'install ok installed' ;;
esac
STUB
  cat > "$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$STUB_STATE/calls"
calls=$(wc -l < "$STUB_STATE/calls")
if [ "$calls" -le "${APT_FAILURES:-0}" ]; then
  echo "$APT_ERROR" >&2
  exit 100
fi
exit 0
STUB
  printf '#!/usr/bin/env bash\nexit 1\n' > "$bin/fuser"
  printf '#!/usr/bin/env bash\nexec "$@"\n' > "$bin/sudo"
  chmod +x "$bin"/*
}

# Runs bootstrap in a case of its own: its exit status in $status, its
# output in $work/<name>.out, apt-get's calls in $work/<name>/calls.
run_case() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  make_stubs "$work/$name/bin"
  # The case's own test-peer cache, holding both peers at the version the
  # stand-in reports: what the machine's cache holds is not the case's.
  local peer
  for peer in systemd-resolved resolvconf; do
    mkdir -p "$work/$name/peers/$peer"
    printf '1.0' > "$work/$name/peers/$peer/.version"
  done
  status=0
  env "$@" STUB_STATE="$work/$name" PATH="$work/$name/bin:$PATH" KRV_APT_LOCK_PAUSE=1 \
    KRV_TEST_PEERS="$work/$name/peers" \
    bash "$bootstrap" > "$work/$name.out" 2>&1 || status=$?
  calls=$(cat "$work/$name/calls" 2>/dev/null | wc -l)
}

lock_error="E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"

# Two lock failures of the update, then it and the install go through.
run_case retried APT_FAILURES=2 APT_ERROR="$lock_error" KRV_APT_LOCK_WAIT=30
[ "$status" -eq 0 ] || fail "retried: exit status $status: $(cat "$work/retried.out")"
[ "$calls" -eq 4 ] || fail "retried: $calls calls of apt-get, expected 3 updates and 1 install"
grep -q "waiting up to 30s" "$work/retried.out" || fail "retried: the wait is not announced"
missing=$(cat "$work/retried/missing" 2>/dev/null)
tail -1 "$work/retried/calls" | grep -q -- "install .*$missing" || fail "retried: $missing was not installed"

# Any other failure is final: one call, and bootstrap fails.
run_case final APT_FAILURES=5 APT_ERROR="E: The repository is not signed." KRV_APT_LOCK_WAIT=30
[ "$status" -ne 0 ] || fail "final: bootstrap succeeded after a failure that is not a lock"
[ "$calls" -eq 1 ] || fail "final: $calls calls of apt-get, expected 1"

# A lock held past the bound: given up, with its message.
run_case bounded APT_FAILURES=100 APT_ERROR="$lock_error" KRV_APT_LOCK_WAIT=2
[ "$status" -ne 0 ] || fail "bounded: bootstrap succeeded with the lock held throughout"
grep -q "still held after 2s" "$work/bounded.out" || fail "bounded: no give-up message: $(cat "$work/bounded.out")"
[ "$calls" -le 4 ] || fail "bounded: $calls calls of apt-get within a 2 s bound"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "bootstrap lock retry: 3 cases passed"
