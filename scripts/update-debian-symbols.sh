#!/usr/bin/env bash
# Writes debian/libkelmcrypt1.symbols from a built libKelmCrypt.so.1: every
# dynamic symbol the library exports, C functions by name and C++ symbols
# demangled with dpkg's (c++) tag (so that the file reads like the headers
# and does not depend on one architecture's mangling of size_t and the
# like), each with the version that introduced it.
#
#   scripts/update-debian-symbols.sh LIBRARY [VERSION]
#
# Run it when the exported interface grows, with the new symbols marked by
# the release that adds them (VERSION, default the project version); never
# to make a vanished symbol disappear: that breaks every program linked
# against the old one and needs a new SONAME. The package build compares
# the library against the checked-in file and fails on any difference
# (debian/rules, dh_makeshlibs -c4).
set -euo pipefail
cd "$(dirname "$0")/.."

library=${1:?usage: $0 LIBRARY [VERSION]}
version=${2:-$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)}
output=debian/libkelmcrypt1.symbols

{
  echo "libKelmCrypt.so.1 libkelmcrypt1 #MINVER#"
  echo "* Build-Depends-Package: libkelmcrypt-dev"
  dpkg-gensymbols -plibkelmcrypt1 -v"$version" -e"$library" -O 2>/dev/null |
    sed -n 's/^ \([^ ]*\)@Base [^ ]*$/\1/p' |
    while read -r symbol; do
      case $symbol in
        _Z*) printf ' (c++)"%s@Base" %s\n' "$(c++filt -- "$symbol")" "$version" ;;
        *) printf ' %s@Base %s\n' "$symbol" "$version" ;;
      esac
    done | LC_ALL=C sort
} > "$output"
echo "$output: $(($(wc -l < "$output") - 2)) symbols"
