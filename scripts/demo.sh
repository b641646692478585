#!/usr/bin/env bash
# The demo: an SKF client of the library finds two virtual tokens, one behind the real
# smart-card service and one on an SD-card channel file of a FUSE mount, reads what each
# says about itself, logs in, lists its applications and containers and runs the client's
# sequence (keys, signatures, a session key, a file) in the demo container.
#
# Installs the Debian packages it needs, builds the Linux target without the tests
# (build/demo), makes two
# formatted virtual tokens with the test fixture (vtformat), starts pcscd with the maker's
# reader configuration and vtokend serving the first in "Tessarin Smartcard Reader 00 00"
# (scripts/pcsc-env.sh), mounts vtsdfused serving the second as "PlaceHolder.key" on a
# directory that the drive map (ZMT300_DRIVES) names E:, runs examples/skfinfo (the SKF
# client) and stops everything again. Exits with skfinfo's code (0: the tokens were read), or 1 when
# a step before it failed.
#
# Meant for Debian 12; as root it installs directly, otherwise through sudo. Another pcscd
# must not be running, and FUSE must be usable (/dev/fuse).
#
# Environment:
#   SKF_DEMO_LABEL=TEXT    label of the demo token (default "ZMT300 Demo Token")
#   SKF_DEMO_WAIT=N        seconds to wait for the service to see the token (default 30)
#   SKF_DEMO_USER_PIN, SKF_DEMO_ADMIN_PIN   PINs of the demo application (12345678, 87654321)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT" || exit 1
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
export DEBIAN_FRONTEND=noninteractive

BUILD=$ROOT/build/demo
RUN=$BUILD/run
STATE=$RUN/state
SD_MOUNT=$RUN/sd
SD_STATE=$RUN/sd.state
PORT=35970   # slot 0 of the reader that pcsc-env.sh configures
CTL=$ROOT/scripts/pcsc-env.sh
LABEL=${SKF_DEMO_LABEL:-ZMT300 Demo Token}
WAIT=${SKF_DEMO_WAIT:-30}
USER_PIN=${SKF_DEMO_USER_PIN:-12345678}
ADMIN_PIN=${SKF_DEMO_ADMIN_PIN:-87654321}

PACKAGES=(g++ cmake ninja-build pkgconf libssl-dev libpcsclite-dev pcscd vsmartcard-vpcd procps
  libfuse3-dev fuse3)

say() { printf '\n=== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

say "packages"
install_packages "${PACKAGES[@]}" || fail "the packages could not be installed"

say "build ($BUILD)"
# Without the tests and benchmarks: the virtual token and the demo's tools build on their own.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_BUILD_TESTS=OFF \
  -DSKF_BUILD_BENCH=OFF || fail "configuring failed"
ninja -C "$BUILD" skf skfinfo vtformat vtokend vtsdfused || fail "the build failed"

say "two formatted virtual tokens"
mkdir -p "$STATE" || fail "cannot make $STATE"
rm -f "$STATE/card-$PORT.state" "$SD_STATE"
"$BUILD/examples/vtformat" --out "$STATE/card-$PORT.state" --label "$LABEL" \
  || fail "the virtual token could not be formatted"
"$BUILD/examples/vtformat" --out "$SD_STATE" --label "$LABEL (SD)" --serial 5453565400000002 \
  || fail "the SD token could not be formatted"

say "pcscd and vtokend"
export ZMT300_PCSC_RUN=$RUN
SD_PID=
stop_all() {
  if [ -n "$SD_PID" ]; then
    fusermount3 -u "$SD_MOUNT" 2>/dev/null || fusermount3 -u -z "$SD_MOUNT" 2>/dev/null
    wait "$SD_PID" 2>/dev/null
  fi
  bash "$CTL" stop
}
# From here on, whatever happens, what was started is stopped again.
trap stop_all EXIT
trap 'exit 130' INT TERM
bash "$CTL" start "$BUILD/vtoken/pcsc/vtokend" --state-dir "$STATE" \
  || fail "pcscd or vtokend did not start (logs in $RUN)"

say "vtsdfused on $SD_MOUNT (drive E:)"
# A mount that an interrupted run left behind goes first.
fusermount3 -u -z "$SD_MOUNT" 2>/dev/null
mkdir -p "$SD_MOUNT" || fail "cannot make $SD_MOUNT"
"$BUILD/vtoken/vtsdfused" --mount "$SD_MOUNT" --state "$SD_STATE" >"$RUN/vtsdfused.log" 2>&1 &
SD_PID=$!
deadline=$((SECONDS + 10))
until grep -q '^ready$' "$RUN/vtsdfused.log" 2>/dev/null; do
  kill -0 "$SD_PID" 2>/dev/null && [ $SECONDS -lt "$deadline" ] \
    || { SD_PID=; fail "vtsdfused did not mount (is /dev/fuse usable? log: $RUN/vtsdfused.log)"; }
  sleep 0.1
done
export ZMT300_DRIVES="E:=$SD_MOUNT,removable"

say "skfinfo"
# The service polls the reader driver, so the reader's token shows up a moment after the
# start: run skfinfo until it finds both tokens or the wait is over, and show its last run.
# On each token it creates the application DEMO with the user PIN and a container once, logs
# the user in and lists both.
out= rc=2
deadline=$((SECONDS + WAIT))
while :; do
  out=$("$BUILD/examples/skfinfo" --create --app DEMO --user-pin "$USER_PIN" --admin-pin "$ADMIN_PIN" \
    --container demo-container --crypto 2>&1); rc=$?
  if [ $rc -eq 0 ] && ! printf '%s\n' "$out" | grep -q '^skfinfo: 2 token(s) found'; then rc=2; fi
  [ $rc -eq 2 ] && [ $SECONDS -lt "$deadline" ] || break
  sleep 0.5
done
printf '%s\n' "$out"
case $rc in
  0) echo "demo: both tokens were read, through pcscd and the maker's reader and through the SD channel on E:" ;;
  2) echo "demo: the two tokens were not both listed within ${WAIT}s (logs in $RUN)" ;;
  *) echo "demo: skfinfo failed with exit code $rc (logs in $RUN)" ;;
esac
exit $rc
