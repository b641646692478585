#!/usr/bin/env bash
# The smart-card service for the pcsc tests: pcscd with the vpcd reader driver and vtokend
# serving a virtual token in the reader "Tessarin Smartcard Reader".
#
#   pcsc-env.sh setup                 install the reader configuration (root or sudo)
#   pcsc-env.sh start <vtokend> [args] setup, start pcscd and vtokend
#   pcsc-env.sh stop                  stop what start started
#   pcsc-env.sh pcscd-stop            stop pcscd only (vtokend keeps trying to reconnect)
#   pcsc-env.sh pcscd-start           start pcscd again
#
# The reader is a two-slot vpcd reader on ports 35970 (slot 0, "Tessarin Smartcard Reader
# 00 00", served by vtokend) and 35971 (slot 1, "... 00 01", left empty). The vpcd package's
# own "Virtual PCD" reader stays configured. The driver keeps its slots in per-library state,
# so two readers on one copy of it share their slots and block each other: this reader loads
# its own copy of the package's driver library.
#
# Nothing starts pcscd on demand here: start runs it in the foreground mode, in the
# background, and records its process id in $ZMT300_PCSC_RUN (default /tmp/zmt300-pcsc),
# with its log and vtokend's. Only processes recorded there are ever stopped.
set -uo pipefail

RUN=${ZMT300_PCSC_RUN:-/tmp/zmt300-pcsc}
CONF=/etc/reader.conf.d/zmt300-tessarin
DRIVER_COPY=/usr/local/lib/zmt300/libifdvpcd-tessarin.so
PORT=35970
PCSCD_SOCKET=/run/pcscd/pcscd.comm

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

say() { printf 'pcsc-env: %s\n' "$*" >&2; }

# True while the process runs (an ended one that nobody reaped counts as gone).
alive() {
  local pid=$1 state
  [ -n "$pid" ] || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# The process id recorded under a name, when that process still runs as the named program.
recorded() {
  local name=$1 prog=$2 pid
  pid=$(cat "$RUN/$name.pid" 2>/dev/null) || return 1
  alive "$pid" || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$prog" ] || return 1
  echo "$pid"
}

# Stops a recorded process and waits until it is gone.
stop_recorded() {
  local name=$1 prog=$2 pid i
  pid=$(recorded "$name" "$prog") || { rm -f "$RUN/$name.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 100); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then
    say "$prog ($pid) did not end; killing it"
    kill -KILL "$pid" 2>/dev/null
    for i in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  fi
  rm -f "$RUN/$name.pid"
}

# Runs a program in the background, detached, with no descriptor of ours but a log.
spawn() {
  local name=$1; shift
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    exec setsid "$@" </dev/null >>"$RUN/$name.log" 2>&1
  ) &
  echo $! >"$RUN/$name.pid"
}

driver_source() {
  local f
  f=$(dpkg -L vsmartcard-vpcd 2>/dev/null | grep -E '/libifdvpcd\.so(\.[0-9.]+)?$' | head -n1)
  [ -n "$f" ] || return 1
  readlink -f "$f"
}

setup() {
  local src
  src=$(driver_source) || { say "the vpcd driver (package vsmartcard-vpcd) is not installed"; return 1; }
  if ! cmp -s "$src" "$DRIVER_COPY"; then
    $SUDO mkdir -p "$(dirname "$DRIVER_COPY")" && $SUDO cp "$src" "$DRIVER_COPY" || return 1
  fi
  local want
  want=$(printf 'FRIENDLYNAME "Tessarin Smartcard Reader"\nDEVICENAME   /dev/null:%s\nLIBPATH      %s\nCHANNELID    %s\n' \
    "$PORT" "$DRIVER_COPY" "$PORT")
  if [ "$(cat "$CONF" 2>/dev/null)" != "$want" ]; then
    printf '%s\n' "$want" | $SUDO tee "$CONF" >/dev/null || return 1
  fi
}

pcscd_start() {
  mkdir -p "$RUN"
  if recorded pcscd pcscd >/dev/null; then return 0; fi
  local p
  for p in $(pgrep -x pcscd); do
    if alive "$p"; then
      say "a pcscd that this script did not start is running ($p); stop it first"
      return 1
    fi
  done
  spawn pcscd pcscd --foreground
  local i pid
  pid=$(cat "$RUN/pcscd.pid")
  for i in $(seq 100); do
    [ -S "$PCSCD_SOCKET" ] && recorded pcscd pcscd >/dev/null && return 0
    alive "$pid" || break
    sleep 0.1
  done
  say "pcscd did not start; its log:"
  tail -n 20 "$RUN/pcscd.log" >&2
  return 1
}

pcscd_stop() { stop_recorded pcscd pcscd; }

start() {
  local vtokend=${1:-}
  [ -x "$vtokend" ] || { say "no vtokend at '$vtokend'"; return 1; }
  shift
  mkdir -p "$RUN"
  : >"$RUN/pcscd.log"
  : >"$RUN/vtokend.log"
  setup || return 1
  pcscd_start || return 1
  stop_recorded vtokend vtokend
  spawn vtokend "$vtokend" --port "$PORT" "$@"
  local i
  for i in $(seq 50); do
    recorded vtokend vtokend >/dev/null && break
    alive "$(cat "$RUN/vtokend.pid")" || break
    sleep 0.1
  done
  recorded vtokend vtokend >/dev/null || { say "vtokend did not start:"; cat "$RUN/vtokend.log" >&2; return 1; }
  say "pcscd $(cat "$RUN/pcscd.pid") and vtokend $(cat "$RUN/vtokend.pid") running (logs in $RUN)"
}

stop() {
  stop_recorded vtokend vtokend
  pcscd_stop
}

case "${1:-}" in
  setup) setup ;;
  start) shift; start "$@" ;;
  stop) stop ;;
  pcscd-stop) pcscd_stop ;;
  pcscd-start) pcscd_start ;;
  *) echo "usage: $0 setup | start <vtokend> [args] | stop | pcscd-stop | pcscd-start" >&2; exit 2 ;;
esac
