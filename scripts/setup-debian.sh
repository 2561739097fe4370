#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with; only those that are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev qcoro-qt6-dev
    nlohmann-json3-dev qtkeychain-qt6-dev libssl-dev libboost-dev libcurl4-openssl-dev
    libmpv-dev
    libbenchmark-dev hyperfine curl
    ffmpeg xvfb xauth fonts-noto-cjk dbus-daemon
    clang-format git
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 libgnutls30 dpkg-dev
    dpkg-dev file lintian desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
