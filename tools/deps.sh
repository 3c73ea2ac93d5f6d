#!/usr/bin/env bash
# Installs the Debian packages that building and testing KTWSession need.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config lld ccache
    clang libclang-rt-14-dev clang-format-14
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev openssl
    qemu-system-x86
    zlib1g-dev libdeflate-dev
    liblz4-dev
    liblzo2-dev
    libusb-1.0-0-dev
    libjpeg-dev
    libpixman-1-dev
    libpng-dev
    libcegui-mk2-dev libcegui-mk2-data fonts-dejavu-core
    libasound2-dev
    libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxi-dev libxrender-dev libxcursor-dev libxkbcommon-dev
    libxft-dev libfontconfig-dev fonts-wqy-microhei fonts-noto-cjk
    libcairo2-dev libpango1.0-dev
    xvfb xauth xclip xdotool x11-xserver-utils x11-xkb-utils openbox xcompmgr
    iproute2
)

# One query for the whole list: a package dpkg has never heard of is left out of its answer, so it counts as missing.
# (dpkg-query exits 1 then, which is part of the answer, not a failure.)
known=$(dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true)
installed=" $(sed -n 's/:install ok installed$//p' <<<"$known" | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
    if [[ "$installed" != *" $p "* ]]; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
