#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking
# zelvar needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libssl-dev libdeflate-dev zlib1g-dev rapidjson-dev libmicrohttpd-dev libgnutls28-dev libexpat1-dev liburing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 prometheus curl openssl
  dnsmasq-base bind9-dnsutils
)
case "${1:-}" in
  --bench) PACKAGES+=(nginx libnginx-mod-stream gnuplot-nox linux-perf dnsperf shadowsocks-libev) ;;
  # Building the Debian package (dpkg-shlibdeps, file for CPack) and checking
  # it; systemd for systemd-analyze.
  --package) PACKAGES+=(dpkg-dev file lintian systemd) ;;
  # The container image: mmdebstrap makes its Debian root; its test brings
  # up loopback in a network namespace of its own with ip.
  --image) PACKAGES+=(mmdebstrap iproute2) ;;
  # Validating deploy/: node and npm, unless a Node.js is there already.
  --deploy) command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
