#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, test and run, and any further
# packages named as arguments (the fuzzing script's compiler, for one).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-svg-dev libqt6svg6
    qt6-translations-l10n
    libssl-dev openssl libarchive-dev libcurl4-openssl-dev libxcb1-dev zlib1g-dev libisal-dev
    fonts-inter fonts-jetbrains-mono fonts-material-design-icons-iconfont
    zip unzip xvfb xauth dbus-daemon at-spi2-core
    desktop-file-utils appstream dpkg-dev file lintian help2man x11-utils
    nginx
    bindfs # a FUSE file system without atomic exchange, for the swap test
    xfsprogs # an XFS image that shares blocks, for the reflink test and bench
)
# Scripts that need more name it: scripts/deps.sh debootstrap
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    sudo=()
else
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
