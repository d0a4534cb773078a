#!/usr/bin/env bash
# Batch conversion benchmark: 4000 x 3000 JPEGs to JPEG q90 at 50% with Lanczos, timed for
# `brimvale convert`, ImageMagick's mogrify, libvips' vips resize and a floor program that
# only decodes, halves with a 2x2 box and encodes. Prints ms per file, ratios and peak memory.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/convert_bench.sh [--files N] [--rounds R] [--brimvale PATH] [--work DIR]

  --files N        pictures converted per run, 1..40 (default 40)
  --rounds R       runs of every tool; the table shows the median (default 3)
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH,
                   then build/src/cli/brimvale in this tree)
  --work DIR       cache and scratch folder (default ${TMPDIR:-/tmp}/brimvale-bench)
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
files=40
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

bench=convert_bench
# shellcheck source=bench/common.sh
source "$here/common.sh"
for tool in mogrify identify vips cc; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup-deps installs what the benchmark needs)"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package 'time'; scripts/setup-deps installs it)"

mkdir -p "$work"
work=$(cd "$work" && pwd)

# The floor program, rebuilt when its source changes.
floor=$work/floor_convert
if [[ ! -x $floor || $here/floor_convert.c -nt $floor ]]; then
    echo "building $floor"
    cc -O2 -std=c11 -o "$floor" "$here/floor_convert.c" -ljpeg
fi

cameraPhotos "$files"

# One command per tool, each converting "${inputs[@]}" into the folder $1. Peers run two
# processes at once with one thread each: the batch keeps both cores busy without oversubscribing.
runBrimvale() { "$brimvale" convert -q -f jpg --quality 90 --resize 50% --filter lanczos --on-exists replace -o "$1" "${inputs[@]}"; }
runMagick() {
    printf '%s\0' "${inputs[@]}" | MAGICK_THREAD_LIMIT=1 xargs -0 -P2 -n1 \
        mogrify -path "$1" -filter Lanczos -resize 50% -sampling-factor 2x2 -quality 90
}
runVips() {
    # shellcheck disable=SC2016 # the inner script expands its own arguments
    printf '%s\0' "${inputs[@]}" | VIPS_CONCURRENCY=1 xargs -0 -P2 -I{} sh -c \
        'exec vips resize "$1" "$2/${1##*/}[Q=90,subsample-mode=on]" 0.5 --kernel lanczos3' _ {} "$1"
}
runFloor() { printf '%s\0' "${inputs[@]}" | xargs -0 -P2 -n1 "$floor" "$1"; }

tools=(brimvale magick vips floor)
declare -A runner=([brimvale]=runBrimvale [magick]=runMagick [vips]=runVips [floor]=runFloor)
declare -A label=([brimvale]="brimvale convert" [magick]="ImageMagick mogrify" [vips]="libvips vips resize" [floor]="floor (decode, 2x2 box, encode)")

# Checks that a run left one 2000 x 1500 JPEG per input.
checkOutputs() {
    local dir=$1 tool=$2 count
    count=$(find "$dir" -maxdepth 1 -name '*.jpg' | wc -l)
    ((count == files)) || die "$tool wrote $count of $files files into $dir"
    local size
    size=$(identify -format '%wx%h' "$dir/photo_01.jpg")
    [[ $size == 2000x1500 ]] || die "$tool wrote $size, not 2000x1500"
}

machineLine
echo "brimvale: $brimvale"
echo "files: $files x 4000x3000 JPEG q90 -> 2000x1500 JPEG q90 4:2:0, Lanczos; rounds: $rounds"

timeRounds out- "$files" file

# Peak resident memory of one file through each tool alone (brimvale with -j 1).
one=${inputs[0]}
peakOut=$work/out-peak
declare -A peak=()
peak[brimvale]=$(peakKb "$peakOut" "$brimvale" convert -q -j 1 -f jpg --quality 90 --resize 50% --filter lanczos -o "$peakOut" "$one")
peak[magick]=$(peakKb "$peakOut" env MAGICK_THREAD_LIMIT=1 mogrify -path "$peakOut" -filter Lanczos -resize 50% -sampling-factor 2x2 -quality 90 "$one")
peak[vips]=$(peakKb "$peakOut" env VIPS_CONCURRENCY=1 vips resize "$one" "$peakOut/x.jpg[Q=90,subsample-mode=on]" 0.5 --kernel lanczos3)
peak[floor]=$(peakKb "$peakOut" "$floor" "$peakOut" "$one")

declare -A med=()
echo
printf '%-34s %12s %14s\n' "tool" "ms per file" "peak RSS MB"
for tool in "${tools[@]}"; do
    med[$tool]=$(median "${times[$tool]}")
    printf '%-34s %12s %14s\n' "${label[$tool]}" "${med[$tool]}" "$(awk -v k="${peak[$tool]}" 'BEGIN { printf "%.1f", k / 1024 }')"
done
echo
echo "brimvale / floor        $(ratio "${med[brimvale]}" "${med[floor]}")   (goal: at most 1.5)"
echo "ImageMagick / brimvale  $(ratio "${med[magick]}" "${med[brimvale]}")   (above 1: brimvale is faster)"
echo "vips / brimvale         $(ratio "${med[vips]}" "${med[brimvale]}")   (above 1: brimvale is faster)"
echo "brimvale peak RSS       $(awk -v k="${peak[brimvale]}" 'BEGIN { printf "%.1f", k / 1024 }') MB   (goal: at most 50)"
echo "load average at the end: $(loadAverage)"
