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

# The source: a fractal colour field panned and brightened a little per frame, 256 colours
# per frame with a local palette each, delays cycling 3..7 hundredths.
src=$work/anim-v1.gif
if [[ ! -s $src ]]; then
    echo "generating $src (once)"
    "$magick" -size 640x480 -seed 7 plasma:fractal -blur 0x1 "$work/base.png"
    args=()
    for ((i = 0; i < 100; i++)); do
        args+=(-delay $((3 + i % 5)) "(" "$work/base.png" -crop "480x360+$((i * 1))+$((i * 1))" +repage
               -modulate $((90 + i % 20)) ")")
    done
    "$magick" "${args[@]}" -loop 0 "$work/.anim.gif"
    mv "$work/.anim.gif" "$src"
fi
frames=$(identify -format '%n\n' "$src" | head -n 1)
((frames == 100)) || die "the source has $frames frames, not 100"

runBrimvale() { "$brimvale" convert -q -f gif --resize 50% --filter triangle --on-exists replace -o "$1" "$src"; }
runMagick() { MAGICK_THREAD_LIMIT=2 "$magick" "$src" -filter Triangle -resize 50% "$1/anim-v1.gif"; }
runGifsicle() { gifsicle --scale 0.5 "$src" -o "$1/anim-v1.gif"; }

tools=(brimvale magick gifsicle)
declare -A runner=([brimvale]=runBrimvale [magick]=runMagick [gifsicle]=runGifsicle)
declare -A label=([brimvale]="brimvale convert" [magick]="ImageMagick convert" [gifsicle]="gifsicle --scale 0.5")

# Each run must leave a 100-frame animation of 240 x 180 frames.
checkOutput() {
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

declare -A times=()
for ((r = 1; r <= rounds; r++)); do
    line="round $r:"
    for tool in "${tools[@]}"; do
        out=$work/out-$tool
        rm -rf "$out"
        mkdir -p "$out"
        start=$(nowNs)
        "${runner[$tool]}" "$out" >"$work/$tool.log" 2>&1 || { cat "$work/$tool.log" >&2; die "$tool failed"; }
        end=$(nowNs)
        checkOutput "$out" "$tool"
        ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
        times[$tool]+="$ms "
        line+=" $tool $ms"
    done
    echo "$line  (ms per run)"
done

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
read -r load1 _ </proc/loadavg
echo "load average at the end: $load1"
