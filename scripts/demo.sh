#!/usr/bin/env bash
# The demo: the library's device layer finds a virtual token behind the real smart-card
# service and reads what the token says about itself.
#
# Installs the Debian packages it needs, builds the Linux target without the tests
# (build/demo), makes a formatted virtual token with the test fixture (vtformat), starts
# pcscd with the maker's reader configuration and vtokend serving that token in
# "Tessarin Smartcard Reader 00 00" (scripts/pcsc-env.sh), runs examples/tokeninfo and
# stops pcscd and vtokend again.
# Exits with tokeninfo's code (0: the token was read), or 1 when a step before it failed.
#
# Meant for Debian 12; as root it installs directly, otherwise through sudo. Another pcscd
# must not be running.
#
# Environment:
#   SKF_DEMO_LABEL=TEXT    label of the demo token (default "ZMT300 Demo Token")
#   SKF_DEMO_WAIT=N        seconds to wait for the service to see the token (default 30)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT" || exit 1
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
export DEBIAN_FRONTEND=noninteractive

BUILD=$ROOT/build/demo
RUN=$BUILD/run
STATE=$RUN/state
PORT=35970   # slot 0 of the reader that pcsc-env.sh configures
CTL=$ROOT/scripts/pcsc-env.sh
LABEL=${SKF_DEMO_LABEL:-ZMT300 Demo Token}
WAIT=${SKF_DEMO_WAIT:-30}

PACKAGES=(g++ cmake ninja-build pkgconf libssl-dev libpcsclite-dev pcscd vsmartcard-vpcd procps)

say() { printf '\n=== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

say "packages"
install_packages "${PACKAGES[@]}" || fail "the packages could not be installed"

say "build ($BUILD)"
# Without the tests and benchmarks: the virtual token and the demo's tools build on their own.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_BUILD_TESTS=OFF \
  -DSKF_BUILD_BENCH=OFF || fail "configuring failed"
ninja -C "$BUILD" skf tokeninfo vtformat vtokend || fail "the build failed"

say "a formatted virtual token"
mkdir -p "$STATE" || fail "cannot make $STATE"
rm -f "$STATE/card-$PORT.state"
"$BUILD/examples/vtformat" --out "$STATE/card-$PORT.state" --label "$LABEL" \
  || fail "the virtual token could not be formatted"

say "pcscd and vtokend"
export ZMT300_PCSC_RUN=$RUN
# From here on, whatever happens, what was started is stopped again.
trap 'bash "$CTL" stop' EXIT
trap 'exit 130' INT TERM
bash "$CTL" start "$BUILD/vtoken/pcsc/vtokend" --state-dir "$STATE" \
  || fail "pcscd or vtokend did not start (logs in $RUN)"

say "tokeninfo"
# The service polls the reader driver, so the token shows up a moment after the start:
# run tokeninfo until it finds a token or the wait is over, and show its last run.
out= rc=2
deadline=$((SECONDS + WAIT))
while :; do
  out=$("$BUILD/examples/tokeninfo" 2>&1); rc=$?
  [ $rc -eq 2 ] && [ $SECONDS -lt "$deadline" ] || break
  sleep 0.5
done
printf '%s\n' "$out"
case $rc in
  0) echo "demo: the token was read through pcscd and the maker's reader" ;;
  2) echo "demo: the service did not show the token within ${WAIT}s (logs in $RUN)" ;;
  *) echo "demo: tokeninfo failed with exit code $rc (logs in $RUN)" ;;
esac
exit $rc
