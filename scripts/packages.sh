# Sourced by the quick-start scripts: makes sure Debian packages are there.
# As root it installs what is missing; otherwise it prints the exact
# apt-get line and stops. Every path says what it does.

# What building the reporter needs.
BUILD_PACKAGES="cmake g++ ninja-build pkg-config libpipewire-0.3-dev"
# A private audio server with a session manager, and clients for it.
SERVER_PACKAGES="python3 pipewire pipewire-bin wireplumber dbus"
# The whole suite: unit tests, sanitizers and fuzzers, memcheck, benchmarks,
# and the clients the tests play (pulse, JACK, sandboxes).
TEST_PACKAGES="libgtest-dev libbenchmark-dev rapidjson-dev clang libclang-rt-14-dev nlohmann-json3-dev valgrind pipewire-pulse pulseaudio-utils libpulse-dev python3-jsonschema pipewire-jack python3-jack-client bubblewrap nodejs node-typescript"
# Building and checking the Debian package: dpkg-shlibdeps (dpkg-dev, file)
# computes its dependencies, lintian checks it.
PACKAGE_PACKAGES="dpkg-dev file lintian"
TEST_PACKAGES="$TEST_PACKAGES $PACKAGE_PACKAGES"
# Node.js builds from outside Debian bring their own npm and conflict with
# Debian's: npm is asked for only where there is none.
command -v npm >/dev/null 2>&1 || TEST_PACKAGES="$TEST_PACKAGES npm"

ensure_packages() {
  local missing="" package status
  for package in "$@"; do
    # dpkg-query fails for a package it has never heard of: that is an
    # answer (not installed), not a reason to stop.
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || status=""
    [ "$status" = "installed" ] || missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "audio-census needs these Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
  fi
  echo "installing Debian packages:$missing" >&2
  # apt's own messages stay on standard error, so a failure says why.
  if ! apt-get update -q >/dev/null; then
    echo "audio-census: apt-get update failed" >&2
    exit 1
  fi
  # shellcheck disable=SC2086 # one word per package
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null; then
    echo "audio-census: installing$missing failed" >&2
    exit 1
  fi
}
