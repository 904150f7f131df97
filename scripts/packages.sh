# Sourced by the quick-start scripts: makes sure Debian packages are there.
# As root it installs what is missing; otherwise it prints the exact
# apt-get line and stops.

BUILD_PACKAGES="cmake g++ ninja-build pkg-config libpipewire-0.3-dev"
# A private audio server with a session manager, and clients for it.
SERVER_PACKAGES="python3 pipewire pipewire-bin wireplumber dbus"
TEST_PACKAGES="libgtest-dev libbenchmark-dev rapidjson-dev clang libclang-rt-14-dev nlohmann-json3-dev valgrind pipewire-pulse pulseaudio-utils python3-jsonschema"

ensure_packages() {
  missing=""
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)
    [ "$status" = "installed" ] || missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing" >&2
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null
  else
    echo "audio-census needs these Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
  fi
}
