#!/usr/bin/env bash
# Scale benchmark: a tree of 2,000 small pictures and 200 camera-size JPEGs
# (4000 x 3000) converted with -j equal to the cores, --mirror and --report.
# Shows the per-file overhead (start-up, directory walk, planning, report
# writing) and the resident memory after the 200th and the 2,000th file.
set -euo pipefail

usage() {
    cat <<'EOF2'
usage: bench/scale_bench.sh [--small N] [--large N] [--brimvale PATH] [--work DIR]

  --small N        small pictures (default 2000)
  --large N        4000 x 3000 JPEGs (default 200; 0 leaves them out)
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH,
                   then build/src/cli/brimvale in this tree)
  --work DIR       scratch folder (default ${TMPDIR:-/tmp}/brimvale-scale-bench)
EOF2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
small=2000
large=200
brimvale=${BRIMVALE:-}
work="${TMPDIR:-/tmp}/brimvale-scale-bench"
while (($#)); do
    case $1 in
    --small) small=${2:?}; shift 2 ;;
    --large) large=${2:?}; shift 2 ;;
    --brimvale) brimvale=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
[[ $small =~ ^[0-9]+$ && $small -ge 200 ]] || { echo "--small takes 200 or more" >&2; exit 2; }
[[ $large =~ ^[0-9]+$ ]] || { echo "--large takes a count" >&2; exit 2; }

bench=scale_bench
# shellcheck source=bench/common.sh
source "$here/common.sh"
jobs=$(nproc)
mkdir -p "$work"

# ---- inputs: 20 distinct small pictures copied into 20 folders; one big JPEG hard-linked ----
smallDir=$work/small-$small
if [[ ! -f $smallDir/.complete ]]; then
    rm -rf "$smallDir"
    mkdir -p "$smallDir/seeds"
    for s in $(seq 0 19); do
        "$magick" -size 64x48 "plasma:" -seed "$s" "$smallDir/seeds/s$s.png" 2>/dev/null ||
            "$magick" -size 64x48 gradient:red-blue "$smallDir/seeds/s$s.png"
    done
    for i in $(seq 0 $((small - 1))); do
        d=$smallDir/tree/d$((i % 20))/e$((i % 7))
        mkdir -p "$d"
        cp "$smallDir/seeds/s$((i % 20)).png" "$d/p$i.png"
    done
    touch "$smallDir/.complete"
fi
largeDir=$work/large-$large
if ((large > 0)) && [[ ! -f $largeDir/.complete ]]; then
    rm -rf "$largeDir"
    mkdir -p "$largeDir/tree"
    "$magick" -size 4000x3000 "plasma:" -seed 7 -quality 90 "$largeDir/camera.jpg"
    for i in $(seq 0 $((large - 1))); do
        mkdir -p "$largeDir/tree/f$((i % 10))"
        ln "$largeDir/camera.jpg" "$largeDir/tree/f$((i % 10))/IMG_$i.jpg"
    done
    touch "$largeDir/.complete"
fi

# Runs brimvale with the report in $report, sampling its resident memory
# against the report's line count (= files done); sets wallMs, rssAt[N].
declare -A rssAt
run() {
    local report=$1; shift
    rm -f "$report"
    rssAt=()
    local t0 pid lines rss
    t0=$(nowNs)
    "$brimvale" "$@" --report "$report" -q -j "$jobs" 2>"$work/stderr.txt" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        lines=0
        [[ -f $report ]] && lines=$(wc -l <"$report")
        [[ -n $rss ]] && rssAt[$lines]=$rss
        sleep 0.01
    done
    wait "$pid" || die "brimvale failed: $(tail -n 3 "$work/stderr.txt")"
    wallMs=$(( ($(nowNs) - t0) / 1000000 ))
}
# The resident memory last seen at or before `n` files done.
rssNear() {
    local n=$1 best=
    for k in "${!rssAt[@]}"; do
        ((k <= n)) && { [[ -z $best ]] || ((k > best)); } && best=$k
    done
    [[ -n $best ]] && echo "${rssAt[$best]}" || echo "?"
}
sumMs() { grep '"type":"file"' "$1" | sed 's/.*"ms":\([0-9.]*\).*/\1/' | awk '{ s += $1 } END { printf "%.0f", s }'; }
perFile() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.3f", a / n }'; }

machineLine
echo "brimvale: $brimvale, -j $jobs"
echo

out=$work/out-small
rm -rf "$out"
run "$work/small.jsonl" convert "$smallDir/tree" -r --mirror -f png -o "$out"
converted=$(grep -c '"status":"converted"' "$work/small.jsonl")
((converted == small)) || die "$converted of $small small files converted"
inFiles=$(sumMs "$work/small.jsonl")
smallWall=$wallMs
overhead=$(awk -v w="$wallMs" -v f="$inFiles" -v j="$jobs" -v n="$small" 'BEGIN { printf "%.3f", (w - f / j) / n }')
rss200=$(rssNear 200)
rssEnd=$(rssNear "$small")
# A re-run finds every output there: what is left is start-up, walk, planning and report.
run "$work/again.jsonl" convert "$smallDir/tree" -r --mirror -f png -o "$out" --update
skipped=$(grep -c '"status":"skipped"' "$work/again.jsonl")
((skipped == small)) || die "the re-run skipped $skipped of $small"
againWall=$wallMs

echo "small: $small PNGs 64x48 -> PNG, 20 folders x 7 subfolders, --mirror --report"
echo "  wall                          ${smallWall} ms ($(perFile "$smallWall" "$small") ms per file)"
echo "  in the files (sum / jobs)     $(awk -v f="$inFiles" -v j="$jobs" 'BEGIN { printf "%.0f", f / j }') ms"
echo "  overhead per file             ${overhead} ms (wall minus the files' own time)"
echo "  re-run, all skipped (--update) ${againWall} ms ($(perFile "$againWall" "$small") ms per file)"
echo "  resident memory               ${rss200} kB after file 200, ${rssEnd} kB after file $small"

if ((large > 0)); then
    out=$work/out-large
    rm -rf "$out"
    run "$work/large.jsonl" convert "$largeDir/tree" -r --mirror -f jpg --quality 85 --resize 1600x1200 -o "$out"
    converted=$(grep -c '"status":"converted"' "$work/large.jsonl")
    ((converted == large)) || die "$converted of $large large files converted"
    echo
    echo "large: $large JPEGs 4000x3000 -> 1600x1200 Lanczos -> JPEG q85, --mirror --report"
    echo "  wall                          ${wallMs} ms ($(perFile "$wallMs" "$large") ms per file)"
    echo "  resident memory               $(rssNear $((large / 10))) kB after file $((large / 10)), $(rssNear "$large") kB after file $large"
    rm -rf "$out"
fi
