#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Vevuvud need. Only missing
# packages are installed, so a second run does nothing. Needs root (or sudo) for apt-get.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build make pkg-config
  # libraries
  libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libdcmtk-dev libcpp-httplib-dev libsystemd-dev
  # the Windows service code is compiled here as a check
  g++-mingw-w64-x86-64
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # system tests: real DICOM peers and objects
  python3 python3-pytest python3-pydicom sqlite3 dcmtk
  # browser tests of the web console
  chromium chromium-driver python3-selenium
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them or run as root" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
