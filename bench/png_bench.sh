#!/usr/bin/env bash
# PNG output benchmark: the same 4000 x 3000 JPEGs as bench/convert_bench.sh converted to PNG
# at zlib level 6 by `brimvale convert` with no row filter and with the adaptive one, and by
# ImageMagick. Prints ms per file and the total bytes written by each.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/png_bench.sh [--files N] [--rounds R] [--brimvale PATH] [--work DIR]

  --files N        pictures converted per run, 1..40 (default 10)
  --rounds R       runs of every tool; the table shows the median (default 3)
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH,
                   then build/src/cli/brimvale in this tree)
  --work DIR       cache and scratch folder (default ${TMPDIR:-/tmp}/brimvale-bench)
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
files=10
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

bench=png_bench
# shellcheck source=bench/common.sh
source "$here/common.sh"
command -v identify >/dev/null || die "identify is missing (scripts/setup-deps installs ImageMagick)"

mkdir -p "$work"
work=$(cd "$work" && pwd)

cameraPhotos "$files"   # the sources of bench/convert_bench.sh

# Whether this binary takes --png-filter; an older one writes unfiltered rows only.
if "$brimvale" convert --help 2>/dev/null | grep -q -- '--png-filter'; then
    tools=(none adaptive magick)
else
    echo "note: $brimvale has no --png-filter; timing its default (unfiltered) rows only"
    tools=(none magick)
fi

# One command per tool, each converting "${inputs[@]}" into the folder $1. Two jobs at once
# for every tool: ImageMagick as two one-thread processes, brimvale with -j 2.
runBrimvale() {
    local filter=$1 out=$2
    local args=(convert -q -j 2 -f png --png-level 6 --on-exists replace -o "$out")
    if [[ ${tools[*]} == *adaptive* ]]; then args+=(--png-filter "$filter"); fi
    "$brimvale" "${args[@]}" "${inputs[@]}"
}
runNone() { runBrimvale none "$1"; }
runAdaptive() { runBrimvale adaptive "$1"; }
runMagick() {
    # shellcheck disable=SC2016 # the inner script expands its own arguments
    printf '%s\0' "${inputs[@]}" | MAGICK_THREAD_LIMIT=1 xargs -0 -P2 -I{} sh -c \
        'name=${1##*/}; exec "$3" "$1" -define png:compression-level=6 "$2/${name%.jpg}.png"' _ {} "$1" "$magick"
}
declare -A runner=([none]=runNone [adaptive]=runAdaptive [magick]=runMagick)
declare -A label=([none]="brimvale, no row filter" [adaptive]="brimvale, adaptive filter" [magick]="ImageMagick")

# Checks that a run left one 4000 x 3000 PNG per input; keeps their total bytes in bytes[tool].
declare -A bytes=()
checkOutputs() {
    local dir=$1 tool=$2 count size
    count=$(find "$dir" -maxdepth 1 -name '*.png' | wc -l)
    ((count == files)) || die "$tool wrote $count of $files files into $dir"
    size=$(identify -format '%wx%h' "$dir/photo_01.png")
    [[ $size == 4000x3000 ]] || die "$tool wrote $size, not 4000x3000"
    bytes[$tool]=$(find "$dir" -maxdepth 1 -name '*.png' -printf '%s\n' | awk '{ s += $1 } END { print s }')
}

machineLine
echo "brimvale: $brimvale"
echo "files: $files x 4000x3000 JPEG q90 -> PNG, zlib level 6, two jobs per tool; rounds: $rounds"

timeRounds png-out- "$files" file

declare -A med=()
echo
printf '%-30s %12s %16s\n' "tool" "ms per file" "output bytes"
for tool in "${tools[@]}"; do
    med[$tool]=$(median "${times[$tool]}")
    printf '%-30s %12s %16s\n' "${label[$tool]}" "${med[$tool]}" "${bytes[$tool]}"
done
echo
best=none
[[ ${tools[*]} == *adaptive* ]] && best=adaptive
echo "ImageMagick / brimvale $best time   $(ratio "${med[magick]}" "${med[$best]}")   (goal: at least 4)"
echo "brimvale $best / ImageMagick bytes  $(ratio "${bytes[$best]}" "${bytes[magick]}")   (goal: at most 1)"
echo "load average at the end: $(loadAverage)"
