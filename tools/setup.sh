#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build and test the library for both targets:
# x86_64 (development) and i386 (the product's host). Idempotent: apt-get runs only when a package
# is missing, and the i386 pieces below are set up only when they are not there yet.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

# Libraries the build links, needed once per target architecture.
LIBRARIES=(
  libssl-dev zlib1g-dev libxerces-c-dev libtirpc-dev libarchive-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgnutls28-dev
)
PACKAGES=(
  build-essential g++-multilib cmake ninja-build pkg-config ccache python3 file
  libssl-dev openssl zlib1g-dev libxerces-c-dev libboost-dev libtirpc-dev rpcsvc-proto
  libarchive-dev libgcrypt20-dev libdeflate-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  locales iproute2 qemu-user-static bzip2 xz-utils
  rsync rdiff
)
for lib in "${LIBRARIES[@]}"; do PACKAGES+=("$lib:i386"); done
# libgcrypt20-dev and libgpg-error-dev cannot be installed for two architectures at once: the
# i386 build gets their unpacked development files (below) and the runtime libraries from here.
PACKAGES+=(libgcrypt20:i386 libgpg-error0:i386)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  apt_get update -q
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

# The i386 development files of libgcrypt and libgpg-error, unpacked where cmake/i386.cmake looks
# for them. Refreshed when the installed runtime library changes version.
gcrypt_root=/opt/kwlnrecall-i386
gcrypt_version=$(dpkg-query -W -f='${Version}' libgcrypt20:i386)
stamp="$gcrypt_root/.version"
if [ "$(cat "$stamp" 2>/dev/null)" != "$gcrypt_version" ]; then
  echo "setup: unpacking the i386 libgcrypt development files into $gcrypt_root"
  scratch=$(mktemp -d)
  # Downloaded as the calling user into a folder of its own (apt's sandbox user cannot write there).
  (cd "$scratch" && apt-get download -q -o APT::Sandbox::User="$(id -un)" \
      "libgcrypt20-dev:i386=$gcrypt_version" \
      "libgcrypt20:i386=$gcrypt_version" libgpg-error-dev:i386)
  $SUDO rm -rf "$gcrypt_root"
  $SUDO mkdir -p "$gcrypt_root"
  for deb in "$scratch"/*.deb; do $SUDO dpkg -x "$deb" "$gcrypt_root"; done
  echo "$gcrypt_version" | $SUDO tee "$stamp" >/dev/null
  rm -rf "$scratch"
fi

# Some kernels (virtual machines among them) cannot start 32-bit programs themselves. There the
# user-mode emulator is registered for i386 programs, so that the i386 tests, and every program
# they start, run as they would on the host.
probe=$(mktemp -d)
printf 'int main(void) { return 0; }\n' >"$probe/probe.c"
gcc -m32 -static -o "$probe/probe" "$probe/probe.c"
if ! "$probe/probe" 2>/dev/null; then
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  if [ ! -e "$binfmt/qemu-i386" ]; then
    echo "setup: this kernel cannot start 32-bit programs; registering the i386 user-mode emulator"
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf '%s' ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" | $SUDO tee "$binfmt/register" >/dev/null
  fi
  if ! "$probe/probe"; then
    echo "setup: 32-bit programs cannot run on this machine" >&2
    rm -rf "$probe"
    exit 1
  fi
fi
rm -rf "$probe"
