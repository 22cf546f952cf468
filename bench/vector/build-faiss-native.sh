#!/usr/bin/env bash
# Builds the vector benches' FAISS peer from Debian's source package for this
# machine's SIMD (-O3 -march=native, OpenBLAS, no GPU, no Python) and installs
# it under a cache folder outside the tree. bench/vector's CMake links against
# it when it is there. Run by the bench set-up only, never by the product's.
#
#   bench/vector/build-faiss-native.sh [--jobs N]
#
# Environment: PV_BENCH_CACHE (default ~/.cache/parlevox-bench).
set -euo pipefail

jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    *) echo "usage: $0 [--jobs N]" >&2; exit 2 ;;
  esac
done

cache="${PV_BENCH_CACHE:-$HOME/.cache/parlevox-bench}"
prefix="$cache/faiss-native"
src_root="$cache/faiss-src"
stamp="$prefix/.built-from"

if [ -f "$stamp" ] && [ -f "$prefix/lib/cmake/faiss/faiss-config.cmake" ]; then
  echo "native FAISS already built: $prefix ($(cat "$stamp"))"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# A deb-src line for the suites the machine already uses, once.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  . /etc/os-release
  suite="${VERSION_CODENAME:-bookworm}"
  echo "adding deb-src for $suite"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/parlevox-bench-src.sources >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  "${sudo_cmd[@]}" apt-get update -qq
fi

# What the build needs: a compiler and CMake are already there for the tree.
need=()
for p in libopenblas-dev liblapack-dev dpkg-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

mkdir -p "$src_root"
cd "$src_root"
srcdir=$(find . -maxdepth 1 -type d -name 'faiss-*' | sort | tail -1)
if [ -z "$srcdir" ]; then
  apt-get source faiss
  srcdir=$(find . -maxdepth 1 -type d -name 'faiss-*' | sort | tail -1)
fi
[ -n "$srcdir" ] || { echo "apt-get source faiss gave no source folder" >&2; exit 1; }
srcdir="$src_root/${srcdir#./}"
echo "source: $srcdir"

build="$src_root/build-native"
cmake -S "$srcdir" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O3 -march=native -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -march=native -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DFAISS_ENABLE_GPU=OFF \
  -DFAISS_ENABLE_PYTHON=OFF \
  -DFAISS_OPT_LEVEL=generic \
  -DBUILD_TESTING=OFF \
  -DBLA_VENDOR=OpenBLAS
cmake --build "$build" -j"$jobs" --target faiss
cmake --install "$build"
basename "$srcdir" >"$stamp"
echo "native FAISS installed: $prefix"
