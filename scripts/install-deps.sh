#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libuv1-dev libspdlog-dev
  protobuf-compiler libprotobuf-dev
  libjsoncpp-dev
  libcurl4-openssl-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  portaudio19-dev libopus-dev pulseaudio
  libcpp-httplib-dev ffmpeg
  espeak-ng libssl-dev
  librsvg2-bin desktop-file-utils file dpkg-dev
  chromium python3-pyqt5.qtwebengine python3-pyqt5.qtwebchannel
  qtbase5-dev qtwebengine5-dev libqt5webchannel5-dev fonts-wqy-microhei
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: run as root or install sudo" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
