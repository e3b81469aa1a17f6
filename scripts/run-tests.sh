#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the GCC Release
# build, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# a clang build of the library and the tool with clang-tidy on their sources
# (.clang-tidy) and their tests, a consumer that builds against the installed
# package, the Debian packages with the consumer built against them, and a
# bounded run of every fuzz target. Warnings are errors in every build here,
# and in clang-tidy. The build trees under build/ are kept and reused by the
# next run, which then rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/install-dependencies.sh
started=$SECONDS

# Nothing here reads or makes the machine's own installation or binding:
# every test and example sets its own (README, "Two commands"). The check
# fails the stage that made one.
defaults=(/var/lib/kelmcrypt /Library/Dravolen/Kelm_Agent)
declare -A existed=()
for location in "${defaults[@]}"; do [ -e "$location" ] && existed[$location]=1; done
defaults_untouched() {
  local location
  for location in "${defaults[@]}"; do
    if [ -e "$location" ] && [ -z "${existed[$location]:-}" ]; then
      echo "the stage above made $location, a default location no test may touch" >&2
      exit 1
    fi
  done
}

# configure_build DIR ARGS...: configures (or reconfigures) one build tree.
configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKELMCRYPT_WARNINGS_AS_ERRORS=ON "$@"
}

echo "== The tool is a client of the public headers only"
# Nothing under tools/ includes a header of the library's inside (KelmCrypt/,
# components/): only include/kelmcrypt/, the tool's own, outside libraries,
# and common/, the header-only helpers compiled into each of their users
# (common/Utf8.h), which hold no state of the library and reach none.
if grep -rnE '#include +"(KelmCrypt|Quarnel|Tollvane|Pellarium|Scrivant|Platform|components)/' tools/; then
  echo "tools/ includes private headers of the library (above)" >&2
  exit 1
fi
# The components see the source root (for common/) but never include the
# façade or the tool, and common/ includes nothing of the project but
# itself: dependencies point one way.
if grep -rnE '#include +"(KelmCrypt|tools)/' components/ ||
   grep -rnE '#include +"' common/ | grep -vE '#include +"common/'; then
  echo "a component or common/ includes a header of a layer above it (above)" >&2
  exit 1
fi

echo "== Settings, clocks and randomness reach the library only through its Env"
# Outside components/Platform/, nothing reads an environment variable, a
# clock or a random source itself: each comes from the Platform::Env the code
# was given (docs/environment.md). Files and locks are not covered yet
# (docs/architecture.md says where they are reached instead).
if grep -rnE --include='*.cpp' --include='*.h' \
     'getenv|Platform::setting|getrandom|randombytes_|arc4random|random_device|(^|[^_[:alnum:].>])(::|std::)?s?rand\(|clock_gettime|gettimeofday|(steady|system|high_resolution)_clock::now|(^|[^_[:alnum:].>])(::|std::)?time\(' \
     KelmCrypt/ components/ common/ | grep -v '^components/Platform/'; then
  echo "settings, clocks or randomness read outside components/Platform/ (above): take them from the Env" >&2
  exit 1
fi

echo "== GCC Release build and tests"
# Installed below as a packager would: prefix /usr, staged with DESTDIR.
configure_build build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 1200
# The tool links the shared library, as every other client does.
readelf -d build/release/tools/kelmcrypt/kelmcrypt | grep -q 'NEEDED.*\[libKelmCrypt\.so\.1\]'

defaults_untouched
echo "== Sanitizer build and tests"
configure_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKELMCRYPT_SANITIZE=ON -DKELMCRYPT_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure --timeout 2400

defaults_untouched
echo "== clang build of the library and the tool, clang-tidy, and tests"
# The compilation database is clang-tidy's: the same flags, headers and
# precompiled header as the build.
CC=clang CXX=clang++ configure_build build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMCRYPT_BUILD_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build/clang -j "$jobs"
scripts/run-clang-tidy.sh build/clang
ctest --test-dir build/clang -j "$jobs" --output-on-failure --timeout 1200

defaults_untouched
echo "== Installed package and example consumer"
stage=$PWD/build/stage
rm -rf "$stage"
DESTDIR="$stage" cmake --install build/release
libdir="$stage/usr/lib/$(gcc -print-multiarch)"
# GNUInstallDirs chose the multiarch libdir from the prefix alone.
test -e "$libdir/libKelmCrypt.so.1"
# The exported target names its include directory once.
grep -q '^  INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"$' "$libdir/cmake/KelmCrypt/KelmCryptTargets.cmake"
cmake -S examples/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr"
cmake --build build/consumer
LD_LIBRARY_PATH="$libdir" build/consumer/consumer
# The same through pkg-config, as a C program.
PKG_CONFIG_PATH="$libdir/pkgconfig" \
  sh -c 'cc -std=c11 -Wall -Werror examples/consumer/consumer.c -o build/consumer/consumer-c $(pkg-config --cflags --libs kelmcrypt)'
LD_LIBRARY_PATH="$libdir" build/consumer/consumer-c
# Every document the man page and the messages send a reader to is installed.
scripts/check-installed-docs.py "$stage"

defaults_untouched
echo "== Debian packages, unpacked into a clean tree, and the example consumer against them"
# The tests ran above on the same sources: the package build skips them.
DEB_BUILD_OPTIONS=nocheck KELMCRYPT_BUILD_JOBS="$jobs" scripts/build-debian-packages.sh
tree=$PWD/build/deb/root
# The tool's package depends on the library's: it links libKelmCrypt.so.1
# (${shlibs:Depends} from its symbols file).
dpkg-deb -f build/deb/kelmcrypt_*.deb Depends | grep -q 'libkelmcrypt1 (>= '
for package in build/deb/libkelmcrypt1_*.deb build/deb/libkelmcrypt-dev_*.deb build/deb/kelmcrypt_*.deb; do
  dpkg -x "$package" "$tree"
done
deb_libdir="$tree/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
cmake -S examples/consumer -B build/deb/consumer -G Ninja -DCMAKE_PREFIX_PATH="$tree/usr"
cmake --build build/deb/consumer
# The consumer found the unpacked package, not the staged one above.
grep -q "^KelmCrypt_DIR:PATH=$deb_libdir/cmake/KelmCrypt$" build/deb/consumer/CMakeCache.txt
LD_LIBRARY_PATH="$deb_libdir" build/deb/consumer/consumer
PKG_CONFIG_PATH="$deb_libdir/pkgconfig" \
  sh -c 'cc -std=c11 -Wall -Werror examples/consumer/consumer.c -o build/deb/consumer/consumer-c $(pkg-config --cflags --libs kelmcrypt)'
LD_LIBRARY_PATH="$deb_libdir" build/deb/consumer/consumer-c
LD_LIBRARY_PATH="$deb_libdir" "$tree/usr/bin/kelmcrypt" --version
MANPAGER=cat man -l "$tree/usr/share/man/man1/kelmcrypt.1.gz" | grep -q "vault put"
test -s "$tree/usr/share/bash-completion/completions/kelmcrypt"
test -s "$tree/usr/share/zsh/vendor-completions/_kelmcrypt"
# The documents the man page and the tool's messages cite (README.md,
# docs/rotation.md, ...) came with the tool's package, uncompressed, and the
# relative links between them hold.
scripts/check-installed-docs.py "$tree"
# The Python package finds the packaged library through the loader's search;
# its README's example runs the packaged tool.
LD_LIBRARY_PATH="$deb_libdir" PATH="$tree/usr/bin:$PATH" PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider bindings/python

defaults_untouched
echo "== Fuzz targets (libFuzzer, ASan and UBSan), ${KELMCRYPT_FUZZ_SECONDS:-60} s each"
scripts/run-fuzzers.sh

defaults_untouched
echo "All tests passed in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s."
