#!/usr/bin/env bash
# Cross-builds a static libcrypto for Windows x64 (mingw-w64) from Debian's own OpenSSL
# source package and keeps it in a cache directory outside the checkout, keyed by the
# upstream version: ${ZMT300_CACHE:-/var/cache/zmt300}/openssl-mingw-<version>.
# An existing complete build is reused; nothing is rebuilt then.
#
# Prints the install prefix (the value for -DOPENSSL_ROOT_DIR) as the last line on stdout;
# everything else goes to stderr.
#
# Environment:
#   ZMT300_CACHE          cache directory (default /var/cache/zmt300)
#   SKF_OPENSSL_VERSION   Debian source version to use (e.g. 3.0.17-1~deb12u2); by default
#                         a cached build of a listed version, else the tested version, else
#                         the newest listed version whose files download
#   SKF_APT_UPDATED=1     the caller already ran apt-get update in this run
set -euo pipefail

CACHE=${ZMT300_CACHE:-/var/cache/zmt300}
# The version this project was first built and tested with; preferred while Debian lists it.
PREFERRED_VERSION=3.0.17-1~deb12u2

log() { printf '[openssl-mingw] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || die "not root and no sudo"
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive

# Upstream version of a Debian version: strip the epoch and the Debian revision.
upstream_of() { local v=${1#*:}; printf '%s\n' "${v%-*}"; }

complete() { [ -f "$1/lib/libcrypto.a" ] && [ -f "$1/include/openssl/opensslv.h" ]; }

# --- tools ------------------------------------------------------------------------------
need_pkgs=()
for p in dpkg-dev gcc-mingw-w64-x86-64 make perl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need_pkgs+=("$p")
done

apt_updated=${SKF_APT_UPDATED:-0}
apt_update() {
  if [ "$apt_updated" != 1 ]; then
    log "apt-get update"
    $SUDO apt-get update -q >&2
    apt_updated=1
  fi
}

if [ ${#need_pkgs[@]} -gt 0 ]; then
  apt_update
  log "installing ${need_pkgs[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need_pkgs[@]}" >&2
fi

# --- source entries ---------------------------------------------------------------------
has_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -qsiE '^[[:space:]]*Types:.*\bdeb-src\b' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}

# Adds deb-src entries mirroring the distribution's own deb entries (same mirrors, same
# keys), restricted to the release's suites so that third-party repositories are left out.
add_deb_src() {
  local codename out tmp
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-bookworm}")
  out=/etc/apt/sources.list.d/zmt300-src.sources
  tmp=$(mktemp)
  # deb822 files: copy each stanza of type deb whose suites are the release's own.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      function flush() {
        if (n > 0 && isdeb && ok) { for (i = 1; i <= n; i++) print lines[i]; print "" }
        n = 0; isdeb = 0; ok = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      {
        line = $0
        if (tolower($1) == "types:") {
          for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1
          line = "Types: deb-src"
        }
        if (tolower($1) == "suites:") {
          for (i = 2; i <= NF; i++)
            if ($i == cn || $i == cn "-updates" || $i == cn "-security" || $i == cn "/updates") ok = 1
        }
        lines[++n] = line
      }
      END { flush() }' "$f" >>"$tmp"
  done
  # One-line entries.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      $1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        s = $(i + 1)
        if (s == cn || s == cn "-updates" || s == cn "-security" || s == cn "/updates") {
          sub(/^deb/, "deb-src"); print
        }
      }' "$f" >>"$tmp.list"
  done
  if [ -s "$tmp" ] || [ -s "$tmp.list" ]; then
    [ ! -s "$tmp" ] || $SUDO install -m 0644 "$tmp" "$out"
    [ ! -s "$tmp.list" ] || { out=/etc/apt/sources.list.d/zmt300-src.list; $SUDO install -m 0644 "$tmp.list" "$out"; }
  else
    cat >"$tmp" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO install -m 0644 "$tmp" "$out"
  fi
  rm -f "$tmp" "$tmp.list"
  log "added source entries: $out"
}

listed_versions() {
  apt-cache showsrc openssl 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{ if (p == "openssl") print $2 }' |
    sort -u | sort -rV
}

# --- choose the version -----------------------------------------------------------------
if [ -n "${SKF_OPENSSL_VERSION:-}" ]; then
  dest="$CACHE/openssl-mingw-$(upstream_of "$SKF_OPENSSL_VERSION")"
  if complete "$dest"; then
    log "cached: $dest"
    printf '%s\n' "$dest"
    exit 0
  fi
fi

versions=$(listed_versions || true)
if [ -z "$versions" ] && [ -z "${SKF_OPENSSL_VERSION:-}" ]; then
  # Use a cached build of any version before touching the package lists.
  for d in $(ls -d "$CACHE"/openssl-mingw-* 2>/dev/null | sort -rV); do
    if complete "$d"; then log "cached: $d"; printf '%s\n' "$d"; exit 0; fi
  done
fi
if [ -z "$versions" ]; then
  has_deb_src || add_deb_src
  apt_updated=0   # new or missing source lists: they must be fetched
  apt_update
  versions=$(listed_versions || true)
fi
if [ -n "${SKF_OPENSSL_VERSION:-}" ]; then
  candidates=$SKF_OPENSSL_VERSION
else
  [ -n "$versions" ] || die "apt-cache showsrc openssl lists no version"
  for v in $versions; do
    if complete "$CACHE/openssl-mingw-$(upstream_of "$v")"; then
      log "cached: $CACHE/openssl-mingw-$(upstream_of "$v") (from $v)"
      printf '%s\n' "$CACHE/openssl-mingw-$(upstream_of "$v")"
      exit 0
    fi
  done
  candidates=
  printf '%s\n' $versions | grep -qxF "$PREFERRED_VERSION" && candidates=$PREFERRED_VERSION
  for v in $versions; do [ "$v" = "$PREFERRED_VERSION" ] || candidates="$candidates $v"; done
fi

# --- download, unpack, build ------------------------------------------------------------
$SUDO mkdir -p "$CACHE"
work=$(mktemp -d "${TMPDIR:-/tmp}/zmt300-openssl.XXXXXX")
chmod 0755 "$work"
stage=
cleanup() { rm -rf "$work"; [ -z "$stage" ] || $SUDO rm -rf "$stage"; }
trap cleanup EXIT

chosen=
for v in $candidates; do
  log "downloading openssl=$v"
  rm -rf "${work:?}"/*
  if (cd "$work" && apt-get source --download-only -q "openssl=$v" >&2 2>"$work/apt.err"); then
    chosen=$v
    break
  fi
  sed 's/^/  /' "$work/apt.err" >&2 || true
  log "openssl=$v did not download; trying the next listed version"
done
[ -n "$chosen" ] || die "no listed OpenSSL source version could be downloaded"

ver=$(upstream_of "$chosen")
dest="$CACHE/openssl-mingw-$ver"

# One builder per version at a time; a second one waits and then finds the result.
exec 9>"$CACHE/.openssl-mingw-$ver.lock"
flock 9
if complete "$dest"; then
  log "cached: $dest"
  printf '%s\n' "$dest"
  exit 0
fi

log "unpacking openssl $chosen"
dsc=$(ls "$work"/openssl_*.dsc | head -n1)
(cd "$work" && dpkg-source -x "$dsc" src >&2)

jobs=$(nproc 2>/dev/null || echo 4)
log "configuring for mingw64 into $dest"
cd "$work/src"
./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
  no-shared no-module no-tests --prefix="$dest" --libdir=lib >&2
log "building (make -j$jobs build_libs)"
make -j"$jobs" build_libs >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; die "build failed"; }

# Install into a staging tree next to the destination, then move it into place in one
# rename, so an interrupted build never leaves a half-filled cache entry behind.
stage="$CACHE/.openssl-mingw-$ver.stage.$$"
$SUDO rm -rf "$stage"
$SUDO make DESTDIR="$stage" install_dev >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log" >&2; die "install failed"; }
complete "$stage$dest" || die "install produced no libcrypto.a"
$SUDO rm -rf "$dest"
$SUDO mv "$stage$dest" "$dest"
log "built: $dest (from $chosen)"
printf '%s\n' "$dest"
