#!/usr/bin/env bash
# Installs every Debian package the build, the server and the tests need.
set -euo pipefail
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# libcurl4 (OpenSSL flavour) is loaded by the server at run time; the -dev
# package brings its headers and the library. libidn2 (which libcurl4 needs
# too) converts host names beyond ASCII; its -dev package brings the header.
$sudo apt-get install -y -q --no-install-recommends \
  cmake ninja-build g++ make pkg-config ca-certificates \
  libcurl4-openssl-dev libcurl4 libssl-dev libidn2-dev nlohmann-json3-dev \
  libgtest-dev googletest
# Node.js runs the MCP SDK interop test; keep an installed Node.js as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $sudo apt-get install -y -q --no-install-recommends nodejs npm
fi
