#!/usr/bin/env bash
# The installed unit under the machine's systemd: it starts the installed
# daemon, counts it active only once the daemon said READY=1 (by then
# `krv-vpnctl status` answers at the default socket), restarts it after a
# kill -9, and `systemctl stop` ends it with status 0.
#
#   systemd_unit_test.sh BUILD_DIR
# Exit 77 (skipped, with the reason) where the machine does not run systemd
# (a container), without root outside CI, or where a krv-extensiond already
# uses /run/krv.
#
# The unit runs under a name of the test's own, with a drop-in that gives it
# a state folder of its own, no install manifest and a network namespace of
# its own (the daemon's TUN interface stays out of the machine's).
set -uo pipefail

build=$1
skip() {
  echo "skipped: $*"
  exit 77
}

[ -d /run/systemd/system ] || skip "this machine does not run systemd (no /run/systemd/system), as in a container"
if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && { echo "FAIL: needs root under CI"; exit 1; }
  skip "needs root"
fi
[ -e /run/krv ] && skip "/run/krv exists: a krv-extensiond of this machine uses it"

unit=krv-extensiond-test-$$.service
units=/run/systemd/system
state_dir=krv-test-$$
# Not under /tmp: the unit's PrivateTmp would hide the installed program.
work=$(mktemp -d "$build/systemd-unit-test.XXXXXX")
unset KRV_PROVIDER_SOCKET  # krv-vpnctl talks to the default socket

cleanup() {
  systemctl stop "$unit" >/dev/null 2>&1
  rm -rf "${units:?}/$unit" "${units:?}/$unit.d"
  systemctl daemon-reload
  systemctl reset-failed "$unit" >/dev/null 2>&1
  rm -rf "/var/lib/${state_dir:?}" "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  systemctl status --no-pager "$unit" 2>&1 | head -20
  journalctl --no-pager -n 40 -u "$unit" 2>&1
  exit 1
}

property() { systemctl show -p "$1" --value "$unit"; }

# Waits (up to 60 s) until the unit is active with a main process other than
# $1; fails when it fails.
wait_active() {
  local previous=$1 now pid
  for _ in $(seq 600); do
    now=$(systemctl is-active "$unit")
    pid=$(property MainPID)
    case "$now" in
      active)
        if [ "$pid" != 0 ] && [ "$pid" != "$previous" ]; then return 0; fi ;;
      failed) fail "the unit failed" ;;
    esac
    sleep 0.1
  done
  fail "not active within 60 s (state $now)"
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
install -m 0644 "$work/prefix/lib/systemd/system/krv-extensiond.service" "$units/$unit"
mkdir -p "$units/$unit.d"
cat >"$units/$unit.d/test.conf" <<CONF
[Service]
StateDirectory=
StateDirectory=$state_dir
Environment=KRV_APP_GROUP_ROOT=/var/lib/$state_dir/app-groups KRV_KEYCHAIN_ROOT=/var/lib/$state_dir/keychain
Environment=KRV_INSTALL_MANIFEST=$work/no-manifest
PrivateNetwork=yes
CONF
systemctl daemon-reload
vpnctl=$work/prefix/bin/krv-vpnctl

# Started without waiting: the unit turns active only once the daemon said
# READY=1, and the daemon says it only once its control socket listens, so
# the first "active" finds krv-vpnctl answered at once.
systemctl start --no-block "$unit" || fail "systemctl start"
wait_active 0
out=$("$vpnctl" status 2>&1) || fail "active, but krv-vpnctl status did not answer: $out"
grep -q "^status Success" <<<"$out" || fail "krv-vpnctl status: $out"
[ "$(property StatusText)" = Running ] || fail "the daemon's status text is '$(property StatusText)'"

# A crash (kill -9) is followed by a restart with a new main process. The
# signal goes through systemd, which knows its main process, rather than to
# a pid read before (the process may have ended since, its pid reused).
first=$(property MainPID)
systemctl kill --kill-whom=main --signal=SIGKILL "$unit" || fail "systemctl kill"
wait_active "$first"
[ "$(property NRestarts)" -ge 1 ] || fail "no restart counted"
out=$("$vpnctl" status 2>&1) || fail "after the restart krv-vpnctl status did not answer: $out"

# systemctl stop: SIGTERM, STOPPING=1, and the daemon's own exit with 0.
systemctl stop "$unit" || fail "systemctl stop"
[ "$(property ExecMainStatus)" = 0 ] || fail "the daemon ended with status $(property ExecMainStatus)"
[ "$(property Result)" = success ] || fail "the unit's result is $(property Result)"
echo "systemd: active after READY=1, restarted after kill -9, stopped with status 0"
