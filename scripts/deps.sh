# Sourced by the scripts: installs Debian packages that are missing.
# ensure_packages PKG...: as root, apt-get installs what is missing, saying so
# in one line (apt-get's own output only if it fails); otherwise names the
# packages to install and fails.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "morvek: missing packages: ${missing[*]}" >&2
    echo "morvek: install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "morvek: installing ${missing[*]}" >&2
  local log
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -f "$log"
    echo "morvek: apt-get failed" >&2
    return 1
  fi
  rm -f "$log"
}
