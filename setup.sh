#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Safe to run again; asks nothing.
set -eu

PACKAGES="
build-essential
cmake
ninja-build
pkg-config
git
clang
lld
clang-format-16
libclang-rt-14-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
libjsoncpp-dev
libcurl4-openssl-dev
libzstd-dev
zlib1g-dev
zstd
python3
binutils
curl
libmicrohttpd-dev
wrk
jq
iproute2
ola
tshark
socat
gdb
zip
unzip
bzip2
libsdl2-dev
libavformat-dev
libavcodec-dev
libswresample-dev
libswscale-dev
libavutil-dev
libtag1-dev
libgraphicsmagick++1-dev
ffmpeg
util-linux
e2fsprogs
procps
libmosquitto-dev
mosquitto
mosquitto-clients
openssl
libvlc-dev
vlc-plugin-base
libvlc-bin
libgpiod-dev
libdrm-dev
libx11-dev
xvfb
x11-apps
chromium
python3-astral
faketime
libkissfft-dev
graphicsmagick
fonts-dejavu-core
strace
sigrok-cli
umockdev
i2c-tools
libi2c-dev
qrencode
zbar-tools
stress-ng
binutils
libusb-1.0-0-dev
fonts-roboto-unhinted
libfreetype-dev
netpbm
libpng-dev
xfonts-base
"

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh must run as root (it installs Debian packages)" >&2
    exit 1
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi
