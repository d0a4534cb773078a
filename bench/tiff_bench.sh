#!/usr/bin/env bash
# TIFF coding benchmark: writing and reading a 4000 x 3000 RGB TIFF with LZW
# (predictor 2) and with deflate, ours against libtiff's tiffcp and tiffinfo in
# one run. Builds the tiff_bench program in a Release build folder first.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: bench/tiff_bench.sh [--build DIR] [--work DIR] [-- benchmark options]

  --build DIR   Release build folder configured with -DBRIMVALE_BENCH=ON
                (default: build-bench in this tree; configured when missing)
  --work DIR    folder for the picture files (default: a temporary folder, removed afterwards)
USAGE
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$repo/build-bench
work=

while (($#)); do
    case $1 in
    --build) build=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --) shift; break ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done

die() { echo "tiff_bench: $*" >&2; exit 1; }
for tool in tiffcp tiffinfo cmake; do
    command -v "$tool" >/dev/null || die "$tool is missing (libtiff-tools, cmake; scripts/setup-deps installs them)"
done

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DBRIMVALE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 --target tiff_bench >/dev/null

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $work ]]; then
    mkdir -p "$work"
    export TIFF_BENCH_WORK=$work
fi
exec "$build/bench/tiff_bench" "$@"
