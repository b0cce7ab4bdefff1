#!/usr/bin/env bash
# The package as a user gets it: makes a clean Debian 12 root in ROOT
# (debootstrap --variant=minbase bookworm, from the Debian archive), installs
# DEB there with `apt-get install ./FILE` (which must bring libcurl4 from the
# archive: the root has none before), then, as a user of that root, runs
# /usr/bin/veltrane --version, /usr/bin/veltrane-catalogue path and one
# session (tests/package/session.mjs, outside the root: the chroot shares the
# loopback interface) that stores a loopback API, lists it and calls it.
# Prints each step as a transcript. Needs root (debootstrap, chroot, mount).
# Usage: tests/package/install.sh DEB ROOT
# VELTRANE_DEBIAN_MIRROR names the archive (default http://deb.debian.org/debian).
set -euo pipefail
# In a mount namespace of its own: the /proc mounted in the root (the
# programs find themselves through /proc/self/exe) goes when the script ends,
# however it ends.
if [ -z "${VELTRANE_PACKAGE_NAMESPACE:-}" ]; then
  exec env VELTRANE_PACKAGE_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deb="$(realpath "$1")"
root="$2"
mirror="${VELTRANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
user=veltrane-user

# step TEXT: a heading of the transcript, with the seconds since the start.
start=$SECONDS
step() { echo "--- [$((SECONDS - start)) s] $*"; }

step "debootstrap --variant=minbase bookworm $root $mirror"
rm -rf --one-file-system "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -20 "$root.debootstrap.log"
  exit 1
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
if in_root dpkg-query -W libcurl4 >/dev/null 2>&1; then
  echo "the fresh root already holds libcurl4: the check would prove nothing" >&2
  exit 1
fi

step "apt-get install ./${deb##*/} (in the root)"
cp "$deb" "$root/tmp/"
apt_log="$root.apt.log"
if ! { in_root apt-get update -q && in_root sh -c "cd /tmp && apt-get install -y -q ./${deb##*/}"; } \
    >"$apt_log" 2>&1; then
  tail -20 "$apt_log"
  exit 1
fi
echo "$(grep -c '^Setting up ' "$apt_log") packages set up (apt-get's output: $apt_log)"
in_root dpkg-query -W -f='installed: ${Package} ${Version}\n' veltrane libcurl4

mount -t proc proc "$root/proc"
in_root useradd --create-home "$user"
ids="$(in_root id -u "$user"):$(in_root id -g "$user")"
as_user=(chroot --userspec="$ids" "$root" env -i HOME="/home/$user" PATH=/usr/bin:/bin)
step "veltrane --version (as $user)"
"${as_user[@]}" veltrane --version
step "veltrane-catalogue path (as $user)"
path="$("${as_user[@]}" veltrane-catalogue path)"
echo "$path"
# /usr/bin is not the user's to write, so the catalogue is in the data home.
[ "$path" = "/home/$user/.local/share/veltrane/api.json" ]
step "a session (as $user)"
timeout 120 node "$here/session.mjs" "${as_user[@]}"
step "done"
