# Shell functions shared by test.sh and demo.sh (sourced, not run).

# Put in front of the commands that need root: empty as root, otherwise sudo.
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# install_packages <package>...: installs the Debian packages of the list that are missing,
# after updating the package lists. Reports on stdout and, when DETAIL names a file, there
# as well. A failing third-party list does not stop the install from the distribution's own.
install_packages() {
  local missing=() p detail=${DETAIL:-/dev/null}
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "all packages present" | tee -a "$detail"
    return 0
  fi
  echo "installing: ${missing[*]}" | tee -a "$detail"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
    echo "apt-get update reported errors; installing anyway" | tee -a "$detail"
  export SKF_APT_UPDATED=1
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null || return 1
}
