#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The layers, bottom
# up (see DESIGN.md 6 and the README's developer section):
#   0 src/common/base/, include/        shared by every layer
#   1 src/platform/                     the only code that touches the OS
#   2 src/common/                       process services
#   3 src/crypto/                       primitives
#   4 src/cspp11/TSKeyMgr/, TSCache/    token access and caches, the token's file layout
#   5 src/cspp11/TSSafeHelper/, TSUtility/  token manager, monitor core, token object model
#   6 src/Production/                   formatting
#   7 src/gm/SKObjects/                 SKF objects
#   8 src/gm/                           exported functions, device-state manager, entry
# Exceptions:
#   - formatting uses only the device interface, the primitives, the settings, the log and
#     the caches: nothing of layer 5;
#   - the SKF object layer and the exports never include the token object model
#     (src/cspp11/TSSafeHelper/Object/, src/cspp11/TSUtility/), which cannot include them;
#   - vtoken/ (the card and its doubles) includes layer 0, the wipe and the platform
#     interfaces it stands behind; vtoken/fixture/ also crypto, the settings, the device
#     interface and formatting.
# Usage: check-layers.sh [ROOT]   (default: the checkout). Prints each violation.
set -uo pipefail

ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$ROOT" || exit 2

# layer_of <path relative to src/ or the root> -> number, or empty when outside the layers
layer_of() {
  case $1 in
    common/base/* | skf.h | skf_*.h) echo 0 ;;
    platform/*) echo 1 ;;
    common/*) echo 2 ;;
    crypto/*) echo 3 ;;
    cspp11/TSKeyMgr/* | cspp11/TSCache/*) echo 4 ;;
    cspp11/TSSafeHelper/* | cspp11/TSUtility/*) echo 5 ;;
    Production/*) echo 6 ;;
    gm/SKObjects/*) echo 7 ;;
    gm/*) echo 8 ;;
    *) echo "" ;;
  esac
}

is_token_object_model() {
  case $1 in cspp11/TSSafeHelper/Object/* | cspp11/TSUtility/*) return 0 ;; esac
  return 1
}

# Platform interfaces the virtual token stands behind.
vtoken_platform_ok() {
  case $1 in
    platform/PlatWipe.h | platform/PlatPcsc.h | platform/PlatDrives.h | platform/PlatScsi.h | platform/PlatHid.h) return 0 ;;
  esac
  return 1
}

FAILED=0
violation() {
  printf 'layer violation: %s includes "%s" (%s)\n' "$1" "$2" "$3"
  FAILED=1
}

check_file() {
  local file=$1 rel own inc incl
  rel=${file#src/}
  own=""
  case $file in src/*) own=$(layer_of "$rel") ;; esac
  while IFS= read -r inc; do
    incl=$(layer_of "$inc")
    case $file in
      vtoken/fixture/*)
        [ "$incl" = 0 ] && continue
        vtoken_platform_ok "$inc" && continue
        case $inc in vtoken/* | crypto/* | common/settings/* | cspp11/TSKeyMgr/* | Production/FormatKey/*) continue ;; esac
        violation "$file" "$inc" "the test fixture uses the card, crypto, settings, device interface and formatting only"
        continue ;;
      vtoken/*)
        [ "$incl" = 0 ] && continue
        vtoken_platform_ok "$inc" && continue
        case $inc in vtoken/*) continue ;; esac
        violation "$file" "$inc" "the virtual token uses only the bottom headers and its platform interfaces"
        continue ;;
    esac
    [ -n "$own" ] || continue
    case $inc in vtoken/*) violation "$file" "$inc" "the library never includes the virtual token"; continue ;; esac
    [ -n "$incl" ] || continue
    if [ "$incl" -gt "$own" ]; then
      violation "$file" "$inc" "layer $own includes layer $incl"
      continue
    fi
    if [ "$own" = 6 ] && [ "$incl" = 5 ]; then
      violation "$file" "$inc" "formatting does not use the token manager layer"
      continue
    fi
    if [ "$own" -ge 7 ] && is_token_object_model "$inc"; then
      violation "$file" "$inc" "the SKF layers never include the token object model"
      continue
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r f; do
  check_file "$f"
done < <(find src vtoken -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)

if [ $FAILED -ne 0 ]; then
  echo "check-layers: include order broken (see DESIGN.md 6)"
  exit 1
fi
echo "check-layers: ok"
