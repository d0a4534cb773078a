#!/usr/bin/env bash
# Animated GIF benchmark: one 100-frame 480 x 360 animation resized to 50% GIF to GIF, timed
# for `brimvale convert`, ImageMagick's convert and gifsicle in one run. Prints ms per run
# and the ratios.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/gif_bench.sh [--rounds R] [--brimvale PATH] [--work DIR]

  --rounds R       runs of every tool; the table shows the median (default 3)
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH,
                   then build/src/cli/brimvale in this tree)
  --work DIR       cache and scratch folder (default ${TMPDIR:-/tmp}/brimvale-gif-bench)
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
rounds=3
brimvale=${BRIMVALE:-}
work="${TMPDIR:-/tmp}/brimvale-gif-bench"

while (($#)); do
    case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --brimvale) brimvale=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then echo "--rounds takes a positive count" >&2; exit 2; fi

bench=gif_bench
# shellcheck source=bench/common.sh
source "$here/common.sh"
command -v gifsicle >/dev/null || die "gifsicle is missing (scripts/setup-deps installs it)"
command -v identify >/dev/null || die "identify is missing (scripts/setup-deps installs it)"

mkdir -p "$work"
work=$(cd "$work" && pwd)

animationSource
src=$anim
frames=$(identify -format '%n\n' "$src" | head -n 1)
((frames == 100)) || die "the source has $frames frames, not 100"

runBrimvale() { "$brimvale" convert -q -f gif --resize 50% --filter triangle --on-exists replace -o "$1" "$src"; }
runMagick() { MAGICK_THREAD_LIMIT=2 "$magick" "$src" -filter Triangle -resize 50% "$1/anim-v1.gif"; }
runGifsicle() { gifsicle --scale 0.5 "$src" -o "$1/anim-v1.gif"; }

tools=(brimvale magick gifsicle)
declare -A runner=([brimvale]=runBrimvale [magick]=runMagick [gifsicle]=runGifsicle)
declare -A label=([brimvale]="brimvale convert" [magick]="ImageMagick convert" [gifsicle]="gifsicle --scale 0.5")

# Each run must leave a 100-frame animation of 240 x 180 frames.
checkOutputs() {
    local file=$1/anim-v1.gif tool=$2 n size
    [[ -s $file ]] || die "$tool wrote no $file"
    n=$(identify -format '%n\n' "$file" | head -n 1)
    ((n == 100)) || die "$tool wrote $n frames"
    size=$(identify -format '%wx%h\n' "$file" | sort -u | tr '\n' ' ')
    [[ $size == "240x180 " ]] || die "$tool wrote frames of $size"
}

machineLine
echo "brimvale: $brimvale"
echo "source: 100 frames 480x360 GIF -> 240x180 GIF, triangle filter; rounds: $rounds"

timeRounds out- 1 run

declare -A med=()
echo
printf '%-24s %12s %12s\n' "tool" "ms per run" "output KB"
for tool in "${tools[@]}"; do
    med[$tool]=$(median "${times[$tool]}")
    printf '%-24s %12s %12s\n' "${label[$tool]}" "${med[$tool]}" "$(($(stat -c %s "$work/out-$tool/anim-v1.gif") / 1024))"
done
echo
echo "ImageMagick / brimvale  $(ratio "${med[magick]}" "${med[brimvale]}")   (above 1: brimvale is faster)"
echo "gifsicle / brimvale     $(ratio "${med[gifsicle]}" "${med[brimvale]}")   (above 1: brimvale is faster)"
echo "load average at the end: $(loadAverage)"
