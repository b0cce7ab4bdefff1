#!/usr/bin/env bash
# Installs the Debian packages that are missing (Debian 12 or Ubuntu 24.04 and
# later). Without arguments: what building and running the server needs. With
# --tests: also what the tests and CI need (GoogleTest, Node.js for the MCP SDK
# interop test, clang 14 with its sanitizer and libFuzzer runtimes, the tools
# that build the Debian package and a Debian 12 root to install it in).
# Installed packages are left as they are, and apt-get (update, then install)
# runs only when a package is missing, so on a set-up machine this needs
# neither root nor the network.
set -euo pipefail

# libyaml-dev: the YAML reader of veltrane-catalogue's import (linked in
# from its static archive; the server does not use it).
packages=(cmake ninja-build g++ ca-certificates libcurl4-openssl-dev nlohmann-json3-dev libidn2-dev
          libyaml-dev)
case "${1:-}" in
  "") ;;
  --tests)
    # libssl-dev and openssl: the HTTPS test server and its certificates.
    packages+=(libgtest-dev clang-14 libclang-rt-14-dev libssl-dev openssl)
    # The package stage: dpkg-shlibdeps (dpkg-dev) for cpack's .deb, and
    # debootstrap with Debian's keys for the clean root it is installed in.
    packages+=(dpkg-dev debootstrap debian-archive-keyring)
    # The function-length check; any python3 on the PATH will do.
    command -v python3 >/dev/null || packages+=(python3)
    # Any node and npm on the PATH will do (nvm, NodeSource); only when there
    # is none, take Debian's.
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
      packages+=(nodejs npm)
    fi
    ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

status="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for package in "${packages[@]}"; do
  [[ $'\n'"$status"$'\n' == *$'\n'"$package installed"$'\n'* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
