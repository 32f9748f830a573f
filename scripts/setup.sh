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
  libfreetype-dev libspng-dev libasio-dev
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
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  echo "setup: no WebGPU adapter with stock Mesa; installing Mesa from $codename-backports"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  if ! apt-get indextargets --format '$(RELEASE)' | grep -qx "$codename-backports"; then
    source_line=$(bash scripts/backports_source.sh "$codename") || {
      echo "setup: no apt source of $codename is configured" >&2
      exit 1
    }
    echo "$source_line" | $SUDO tee "/etc/apt/sources.list.d/$codename-backports.list" >/dev/null
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -t "$codename-backports" \
    mesa-vulkan-drivers >/dev/null
  "$PYTHON" scripts/check_adapter.py
fi
