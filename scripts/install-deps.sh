#!/usr/bin/env bash
# Installs every package the project needs from Debian 12's archive. Idempotent and
# non-interactive: when everything is present it changes nothing and does not touch apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  clang lld libclang-rt-14-dev
  libopus-dev libspdlog-dev libfmt-dev libspeexdsp-dev libsodium-dev zlib1g-dev
  libpulse-dev pulseaudio
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
