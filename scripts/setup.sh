#!/usr/bin/env bash
# Installs every Debian package Tamborix needs to build, test and run, and the
# extra packages named as arguments (scripts/fuzz.sh names its clang).
# Idempotent and non-interactive; quiet when everything is already present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache
  # engine libraries
  zlib1g-dev libssl-dev libicu-dev libpcre2-dev nlohmann-json3-dev libtbb-dev
  uuid-dev libcurl4-openssl-dev
  # window system, drawing and text
  libgtk-3-dev libcairo2-dev libpango1.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wamerican zip unzip
  # fonts the front end names
  fonts-open-sans fonts-paratype fonts-dejavu-core fonts-noto-color-emoji
  # screen tests
  xvfb xauth xdotool x11-apps xclip
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
