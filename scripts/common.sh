# Shared by scripts/test, scripts/demo and scripts/bench: the Debian packages the
# project needs and the configure/build step.
set -euo pipefail

VORKA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The service alone needs the first list; the tests, benchmarks and tools the rest
# (prometheus for promtool, which checks the metrics text; Go and go-logfmt for
# the test that reads the log with a logfmt parser of its own; clang-format for
# the test that every source is formatted).
VORKA_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev
  libhiredis-dev libhowardhinnant-date-dev tzdata libssl-dev libsystemd-dev)
VORKA_PACKAGES=("${VORKA_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools prometheus golang-go golang-github-go-logfmt-logfmt-dev clang-format)

# vorka_bootstrap [package...]: installs those of the packages (default
# VORKA_PACKAGES) that are missing.
vorka_bootstrap() {
  local missing=()
  local pkg
  [ $# -gt 0 ] || set -- "${VORKA_PACKAGES[@]}"
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  # Two scripts started together wait for each other's install, not fail.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >&2
}

# free_port [first]: the first loopback TCP port from `first` (default 16379)
# on, within 100, that nothing accepts connections on.
free_port() {
  local first=${1:-16379}
  local port
  for port in $(seq "$first" $((first + 100))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port in $first-$((first + 100))" >&2
  return 1
}

# vorka_build <build dir> [extra cmake args...]
vorka_build() {
  local dir=$1
  shift
  cmake -S "$VORKA_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}
