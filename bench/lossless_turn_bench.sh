#!/usr/bin/env bash
# Lossless JPEG turn benchmark: 4000 x 3000 JPEGs (12 MP, q90 4:2:0) turned a quarter
# through `brimvale convert`, once by moving the compressed blocks and once by decoding,
# turning and encoding again, with jpegtran as the reference for the block move.
# The width, 4000, is a whole number of 16-pixel blocks and the height, 3000, is not, so
# --rotate 90 (counter-clockwise: the right edge becomes the top) turns the blocks and
# --rotate -90 (which would move the partial bottom blocks) takes the decoding path: the same
# picture, the same amount of turning, only the path differs. Prints ms per file and the ratio.
set -euo pipefail

usage() {
    cat <<'EOF2'
usage: bench/lossless_turn_bench.sh [--files N] [--rounds R] [--brimvale PATH] [--work DIR]

  --files N        pictures turned per run, 1..40 (default 4)
  --rounds R       runs of every path; the table shows the median (default 3)
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH,
                   then build/src/cli/brimvale in this tree)
  --work DIR       cache and scratch folder (default ${TMPDIR:-/tmp}/brimvale-bench)
EOF2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
files=4
rounds=3
brimvale=${BRIMVALE:-}
work="${TMPDIR:-/tmp}/brimvale-bench"

while (($#)); do
    case $1 in
    --files) files=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --brimvale) brimvale=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
if ! [[ $files =~ ^[1-9][0-9]*$ ]] || ((files > 40)); then echo "--files takes 1..40" >&2; exit 2; fi
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then echo "--rounds takes a positive count" >&2; exit 2; fi

bench=lossless_turn_bench
# shellcheck source=bench/common.sh
source "$here/common.sh"
for tool in identify jpegtran; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup-deps installs what the benchmark needs)"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)

cameraPhotos "$files"   # the sources of bench/convert_bench.sh

# One file at a time on one core: the figures compare paths, not parallelism.
runBlocks() { "$brimvale" convert -q -j 1 -f jpg --rotate 90 --on-exists replace -o "$1" "${inputs[@]}"; }
runDecode() { "$brimvale" convert -q -j 1 -f jpg --quality 90 --rotate -90 --on-exists replace -o "$1" "${inputs[@]}"; }
runJpegtran() {
    local f
    for f in "${inputs[@]}"; do jpegtran -rotate 270 -perfect -copy all -outfile "$1/${f##*/}" "$f"; done
}

tools=(blocks decode jpegtran)
declare -A runner=([blocks]=runBlocks [decode]=runDecode [jpegtran]=runJpegtran)
declare -A label=([blocks]="brimvale --rotate 90 (blocks moved)" [decode]="brimvale --rotate -90 (decode, turn, encode q90)"
    [jpegtran]="jpegtran -rotate 270 -perfect")

# Every output 3000 x 4000.
checkOutputs() {
    local dir=$1 tool=$2 f size
    for f in "${inputs[@]}"; do
        size=$(identify -format '%wx%h' "$dir/${f##*/}")
        [[ $size == 3000x4000 ]] || die "$tool wrote $size for ${f##*/}, not 3000x4000"
    done
}

machineLine
echo "brimvale: $brimvale"
echo "files: $files x 4000x3000 JPEG q90 4:2:0 -> quarter turn -> JPEG; rounds: $rounds"

timeRounds out-turn- "$files" file

echo
echo "| path | ms/file | time ratio |"
echo "| --- | ---: | ---: |"
blocks=$(median "${times[blocks]}")
for tool in "${tools[@]}"; do
    m=$(median "${times[$tool]}")
    echo "| ${label[$tool]} | $m | $(ratio "$m" "$blocks") |"
done
