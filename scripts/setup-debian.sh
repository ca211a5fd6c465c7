#!/usr/bin/env bash
# Installs the Debian packages that building and testing Corvandel need.
# Returns at once when every package is already installed.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  # lld links the test build several times faster than ld.bfd.
  lld
  libexpected-dev nlohmann-json3-dev libsqlite3-dev libtomlplusplus-dev
  libpcre2-dev libfmt-dev uuid-dev libssl-dev libhowardhinnant-date-dev
  # Agents' YAML configuration files: libyaml's events carry byte marks.
  libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libboost-dev xvfb xauth webkit2gtk-driver
  libbrotli-dev dbus-daemon libcurl4-openssl-dev
  # Full Unicode lower-casing (workspace search, file listings).
  libicu-dev
  # Host names in URLs (IDNA); the static archive needs libunistring's.
  libidn2-dev libunistring-dev
  # The local engine (sidecar/) serves HTTP with it: its limits on
  # connections, memory and time, and one event loop for every connection.
  libmicrohttpd-dev
  # Tests' and benchmarks' HTTP peers.
  libcpp-httplib-dev
  # The installed launcher and metainfo are checked with their validators,
  # and the link handler through GIO's `gio mime`.
  desktop-file-utils appstream libglib2.0-bin
  # Secrets at rest in the Secret Service; tests run a private keyring.
  libsecret-1-dev gnome-keyring
  # Tests stand in for the agents with small Python scripts.
  python3
  # The agents' test runs (the run_tests tool) are confined with bwrap.
  bubblewrap
  # The relay connector signs its events with BIP-340 Schnorr signatures.
  libsecp256k1-dev
  # For benchmarks only: the terminal daemon's throughput is compared with
  # tmux's, a chat run's stream with jq's, workspace content search with
  # ripgrep's, dot's task log with the sqlite3 shell's.
  tmux jq ripgrep sqlite3
  # For benchmarks only: a remote request goes through a throw-away sshd.
  openssh-server openssh-client
  # scripts/worker-text-order.sh lists the functions a daemon and a bridge run.
  valgrind
)
# The front end's build needs Node and npm; one installed from elsewhere is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and no sudo to install them" >&2
  exit 1
fi

# Another apt (or the system's automatic updates) may hold apt's locks: wait
# for it rather than fail. apt-get waits for the package database lock
# itself (DPkg::Lock::Timeout); for the package lists' lock it does not, so
# the update is tried again while that lock is held.
lock_wait=600
apt_get() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$lock_wait "$@"
}
update_lists() {
  local waited=0 out
  until out=$(apt_get update -qq 2>&1); do
    if [[ $out != *"Could not get lock"* ]] || ((waited >= lock_wait)); then
      printf '%s\n' "$out" >&2
      return 1
    fi
    ((waited == 0)) && echo "setup: another program is updating apt's package lists; waiting for it" >&2
    sleep 5
    waited=$((waited + 5))
  done
  [[ -z $out ]] || printf '%s\n' "$out" >&2
}

echo "setup: installing ${missing[*]} (waiting up to $((lock_wait / 60)) minutes for any other apt to finish)" >&2
update_lists
apt_get install -y -qq --no-install-recommends "${missing[@]}"
