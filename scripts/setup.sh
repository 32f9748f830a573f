#!/usr/bin/env bash
# Installs every Debian package and Python requirement the build, tests, demo and benchmarks
# need. Idempotent and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config ccache git
  clang-19 libclang-rt-19-dev lld-19
  mesa-vulkan-drivers libvulkan1 libegl1 libegl-mesa0 libwayland-egl1
  libblosc-dev libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev
  libglm-dev libfreetype-dev libspng-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-urw-base35 libcairo2
  # checkers the tests run on the generated scripts
  nodejs esbuild r-base-core rustfmt
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" scripts/check_requirements.py requirements.txt; then
  echo "setup: installing Python requirements"
  "$PYTHON" -m pip install -q --disable-pip-version-check -r requirements.txt
fi

# Raster output needs a Vulkan adapter; Mesa's software driver provides one.
if ! "$PYTHON" scripts/check_adapter.py; then
  echo "setup: no WebGPU adapter with stock Mesa; installing Mesa from bookworm-backports"
  if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" \
      > /etc/apt/sources.list.d/bookworm-backports.list
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t bookworm-backports \
    mesa-vulkan-drivers >/dev/null
  "$PYTHON" scripts/check_adapter.py
fi
