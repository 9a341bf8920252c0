#!/usr/bin/env bash
# Builds the .deb with CPack and installs it with apt into a clean Debian root, where it
# starts `boiskor-launcher --version` and renders a preview without a display.
#   scripts/package-deb.sh            # root under build/deb-root, Debian suite of this host
# BOISKOR_DEB_SUITE and BOISKOR_DEB_MIRROR choose another suite or mirror. Needs root (uses
# sudo otherwise) for debootstrap and chroot; the first run downloads a minimal Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/scripts/deps.sh" debootstrap
bash "$root/scripts/build.sh" boiskor-launcher boiskor-icons
rm -f "$build"/boiskor-launcher_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/boiskor-launcher_*.deb)
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
suite=${BOISKOR_DEB_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
mirror=${BOISKOR_DEB_MIRROR:-http://deb.debian.org/debian}
base="$build/deb-base-$suite.tar"
target="$build/deb-root"

# A minimal Debian made once and kept as a tarball; every run unpacks a fresh copy.
if [ ! -f "$base" ]; then
    stage="$build/deb-base-stage"
    "${sudo[@]}" rm -rf "$stage"
    echo "== debootstrap $suite from $mirror (once)"
    "${sudo[@]}" debootstrap --variant=minbase "$suite" "$stage" "$mirror"
    "${sudo[@]}" tar -C "$stage" -cf "$base.part" .
    "${sudo[@]}" rm -rf "$stage"
    mv "$base.part" "$base"
fi
"${sudo[@]}" rm -rf "$target"
mkdir -p "$target"
"${sudo[@]}" tar -C "$target" -xf "$base"
"${sudo[@]}" cp /etc/resolv.conf "$target/etc/resolv.conf"
"${sudo[@]}" cp "$deb" "$target/tmp/"
in_root=("${sudo[@]}" chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
         DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8)

echo "== apt-get install ./$(basename "$deb") in a clean $suite"
"${in_root[@]}" apt-get update -qq
"${in_root[@]}" apt-get install -y -qq "/tmp/$(basename "$deb")" >/dev/null
echo "== boiskor-launcher --version"
"${in_root[@]}" boiskor-launcher --version
echo "== boiskor-launcher --preview /tmp/window.png (no display)"
"${in_root[@]}" boiskor-launcher --preview /tmp/window.png
"${in_root[@]}" dpkg-query -W boiskor-launcher
file "$target/tmp/window.png"
echo "== the package installs and runs in a clean root"
