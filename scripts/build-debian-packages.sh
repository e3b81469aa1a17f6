#!/usr/bin/env bash
# Builds the Debian packages libkelmcrypt1, libkelmcrypt-dev and kelmcrypt
# from the working tree with `dpkg-buildpackage -b -us -uc`, out of tree: the
# sources are copied to build/deb/kelmcrypt (checked-in and new files, none
# that .gitignore names) and the .deb files land in build/deb. The checkout
# itself gets no obj-* directory, no debian/ build output.
#
# The package build runs the test suite unless DEB_BUILD_OPTIONS holds
# nocheck; CI passes nocheck, because it has just run the same tests on the
# same sources in three builds of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build/deb
source_copy=$out/kelmcrypt
rm -rf "$out"
mkdir -p "$source_copy"
git ls-files --cached --others --exclude-standard -z |
  tar --null --files-from=- --ignore-failed-read -cf - |
  tar -xf - -C "$source_copy"

cd "$source_copy"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=${KELMCRYPT_BUILD_JOBS:-$(nproc)}"
dpkg-buildpackage -b -us -uc
ls "$out"/*.deb
