#!/usr/bin/env bash
# Every conversion task of the benchmarks against ImageMagick, GraphicsMagick and libvips in one
# run, on one generated corpus: ms per file, output size and peak memory per tool, written as
# docs/benchmarks.md with a bar chart, docs/benchmarks.png.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/compare.sh [--files N] [--tasks LIST] [--brimvale PATH] [--work DIR] [--out DIR] [--large]

  --files N        photos per task, 1..40 (default 6)
  --tasks LIST     comma-separated tasks (default all but large): jpeg-half, jpeg-gif,
                   png-mitchell, jpeg-png, jpeg-tiff, rotate, anim-gif, large
  --large          add the large task: one 30000 x 20000 JPEG halved
  --brimvale PATH  the binary to time (default: $BRIMVALE, then brimvale on PATH, then
                   build/src/cli/brimvale in this tree)
  --work DIR       cache and scratch folder (default ${TMPDIR:-/tmp}/brimvale-bench)
  --out DIR        where benchmarks.md and benchmarks.png go (default docs/ of this tree)
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
files=6
tasks="jpeg-half,jpeg-gif,png-mitchell,jpeg-png,jpeg-tiff,rotate,anim-gif"
brimvale=${BRIMVALE:-}
work="${TMPDIR:-/tmp}/brimvale-bench"
outdir=$repo/docs

while (($#)); do
    case $1 in
    --files) files=${2:?}; shift 2 ;;
    --tasks) tasks=${2:?}; shift 2 ;;
    --large) tasks+=",large"; shift ;;
    --brimvale) brimvale=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --out) outdir=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
if ! [[ $files =~ ^[1-9][0-9]*$ ]] || ((files > 40)); then echo "--files takes 1..40" >&2; exit 2; fi

bench=compare
# shellcheck source=bench/common.sh
source "$here/common.sh"
for tool in gm vips gifsicle identify; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup-deps installs what the benchmarks need)"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package 'time')"
python=/usr/bin/python3
$python -c 'import PIL' 2>/dev/null || die "the chart needs Python's PIL (Debian package python3-pil)"

mkdir -p "$work" "$outdir"
work=$(cd "$work" && pwd)

# ---- corpus (cached; a new recipe gets a new folder) -------------------------------------

cameraPhotos "$files"   # the sources of bench/convert_bench.sh
photos=$photoDir
# 2 MP PNGs for the Mitchell task.
for ((i = 1; i <= files; i++)); do
    name=$(printf 'photo_%02d' "$i")
    [[ -s $photos/$name-2mp.png ]] && continue
    "$magick" "$photos/$name.jpg" -resize 1732x1155! "$photos/.$name-2mp.png"
    mv "$photos/.$name-2mp.png" "$photos/$name-2mp.png"
done
animationSource   # the animation of bench/gif_bench.sh
large=$work/large-30000x20000.jpg
if [[ ,$tasks, == *,large,* && ! -s $large ]]; then
    echo "generating $large (once; a minute or two)"
    vips black "$work/.large.v" 30000 20000 --bands 3
    vips gaussnoise "$work/.noise.v" 30000 20000 --mean 128 --sigma 40
    vips bandjoin "$work/.noise.v $work/.noise.v $work/.noise.v" "$work/.large.jpg[Q=85]"
    mv "$work/.large.jpg" "$large"
    rm -f "$work"/.large.v "$work"/.noise.v
fi

# ---- tasks --------------------------------------------------------------------------------
# Each task sets: inputs (array), ext (output extension) and one command per tool, in which
# IN and OUT stand for one input file and its output path. brimvale runs once over all
# inputs with -j 2; the peers run one process per file, two at once.

declare -A peerCmd=()
setTask() {
    local t=$1
    inputs=()
    case $t in
    png-mitchell) for ((i = 1; i <= files; i++)); do inputs+=("$photos/$(printf 'photo_%02d' "$i")-2mp.png"); done ;;
    anim-gif) inputs=("$anim") ;;
    large) inputs=("$large") ;;
    *) for ((i = 1; i <= files; i++)); do inputs+=("$photos/$(printf 'photo_%02d' "$i").jpg"); done ;;
    esac
    peerCmd=()
    case $t in
    jpeg-half)
        desc="JPEG 4000x3000 -> 50% Lanczos -> JPEG q90"; ext=jpg
        ours=(-f jpg --quality 90 --resize 50% --filter lanczos)
        peerCmd[magick]="$magick IN -filter Lanczos -resize 50% -sampling-factor 2x2 -quality 90 OUT"
        peerCmd[gm]="gm convert IN -filter Lanczos -resize 50% -sampling-factor 2x2 -quality 90 OUT"
        peerCmd[vips]="vips resize IN OUT[Q=90,subsample-mode=on] 0.5 --kernel lanczos3" ;;
    jpeg-gif)
        desc="JPEG 4000x3000 -> GIF, 256 colours"; ext=gif
        ours=(-f gif --color color256)
        peerCmd[magick]="$magick IN -colors 256 OUT"
        peerCmd[gm]="gm convert IN -colors 256 OUT"
        peerCmd[vips]="vips gifsave IN OUT" ;;
    png-mitchell)
        desc="PNG 2 MP -> 640x480 Mitchell -> PNG"; ext=png
        ours=(-f png --resize 640x480 --filter mitchell)
        peerCmd[magick]="$magick IN -filter Mitchell -resize 640x480 OUT"
        peerCmd[gm]="gm convert IN -filter Mitchell -resize 640x480 OUT"
        peerCmd[vips]="vipsthumbnail IN --size 640x480 -o OUT" ;;
    jpeg-png)
        desc="JPEG 4000x3000 -> PNG, zlib level 6"; ext=png
        ours=(-f png --png-level 6)
        peerCmd[magick]="$magick IN -quality 65 OUT"
        peerCmd[gm]="gm convert IN -quality 65 OUT"
        peerCmd[vips]="vips pngsave IN OUT --compression 6" ;;
    jpeg-tiff)
        desc="JPEG 4000x3000 -> TIFF LZW"; ext=tif
        ours=(-f tif --tiff-compression lzw)
        peerCmd[magick]="$magick IN -compress LZW OUT"
        peerCmd[gm]="gm convert IN -compress LZW OUT"
        peerCmd[vips]="vips tiffsave IN OUT --compression lzw --predictor horizontal" ;;
    rotate)
        desc="JPEG 4000x3000 -> rotate 90 -> JPEG q90"; ext=jpg
        ours=(-f jpg --quality 90 --rotate -90)
        peerCmd[magick]="$magick IN -rotate 90 -sampling-factor 2x2 -quality 90 OUT"
        peerCmd[gm]="gm convert IN -rotate 90 -sampling-factor 2x2 -quality 90 OUT"
        peerCmd[vips]="vips rot IN OUT[Q=90,subsample-mode=on] d90" ;;
    anim-gif)
        desc="animated GIF, 100 frames 480x360 -> 50%"; ext=gif
        ours=(-f gif --resize 50% --filter triangle)
        peerCmd[magick]="$magick IN -filter Triangle -resize 50% OUT"
        peerCmd[gm]="gm convert IN -filter Triangle -resize 50% OUT"
        peerCmd[gifsicle]="gifsicle --scale 0.5 IN -o OUT" ;;
    large)
        desc="JPEG 30000x20000 -> 50% Lanczos -> JPEG q90"; ext=jpg
        ours=(-f jpg --quality 90 --resize 50% --filter lanczos)
        # ImageMagick holds 600 MP at 16 bits per sample in its pixel cache: minutes and gigabytes.
        peerCmd[vips]="vips resize IN OUT[Q=90] 0.5 --kernel lanczos3" ;;
    *) die "unknown task $t" ;;
    esac
}

# Runs one peer command over every input, two at once; prints nothing, fails on any failure.
runPeer() {
    local cmd=$1 out=$2
    printf '%s\n' "${inputs[@]}" | xargs -P2 -I{} bash -c '
        in=$1; base=$(basename "${in%.*}"); c=${2//IN/$in}; c=${c//OUT/$3/$base.$4}
        MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1 eval "$c"' _ {} "$cmd" "$out" "$ext"
}
runOurs() { "$brimvale" convert -q -j 2 --on-exists replace -o "$1" "${ours[@]}" "${inputs[@]}"; }

# Peak resident memory (MB) of one file converted alone, one thread, into the emptied folder $1.
peakMb() {
    local kb
    kb=$(peakKb "$@") || exit 1
    awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }'
}
peakOurs() { peakMb "$1" "$brimvale" convert -q -j 1 --on-exists replace -o "$1" "${ours[@]}" "${inputs[0]}"; }
peakPeer() {
    local cmd=$1 out=$2 in=${inputs[0]} base
    base=$(basename "${inputs[0]%.*}")
    cmd=${cmd//IN/$in}
    cmd=${cmd//OUT/$out/$base.$ext}
    peakMb "$out" env MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1 bash -c "$cmd"
}

machineLine
echo "brimvale: $brimvale"
loadStart=$(loadAverage)
rows=()   # task|tool|ms per file|output bytes|peak MB
IFS=, read -r -a taskList <<<"$tasks"
for t in "${taskList[@]}"; do
    setTask "$t"
    cat "${inputs[@]}" >/dev/null
    tools=(brimvale)
    for p in magick gm vips gifsicle; do [[ -n ${peerCmd[$p]:-} ]] && tools+=("$p"); done
    for tool in "${tools[@]}"; do
        out=$work/cmp-out-$tool
        freshDir "$out"
        start=$(nowNs)
        if [[ $tool == brimvale ]]; then
            runOurs "$out" >"$work/$tool.log" 2>&1 || { cat "$work/$tool.log" >&2; die "$t: brimvale failed"; }
        else
            runPeer "${peerCmd[$tool]}" "$out" >"$work/$tool.log" 2>&1 || { cat "$work/$tool.log" >&2; die "$t: $tool failed"; }
        fi
        end=$(nowNs)
        n=$(find "$out" -type f | wc -l)
        ((n == ${#inputs[@]})) || die "$t: $tool wrote $n files for ${#inputs[@]} inputs"
        bytes=$(find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
        ms=$(awk -v a="$start" -v b="$end" -v n="${#inputs[@]}" 'BEGIN { printf "%.0f", (b - a) / 1e6 / n }')
        if [[ $tool == brimvale ]]; then peak=$(peakOurs "$out"); else peak=$(peakPeer "${peerCmd[$tool]}" "$out"); fi
        rows+=("$t|$tool|$ms|$bytes|$peak")
        printf '%-13s %-9s %8s ms/file %10s bytes %6s MB peak\n' "$t" "$tool" "$ms" "$bytes" "$peak"
    done
    descs+=("$t|$desc")
done
loadEnd=$(loadAverage)

# ---- report -------------------------------------------------------------------------------
declare -A label=([brimvale]=brimvale [magick]="ImageMagick" [gm]="GraphicsMagick" [vips]="libvips" [gifsicle]=gifsicle)
md=$outdir/benchmarks.md
{
    echo "# Benchmarks"
    echo
    echo "Written by \`bench/compare.sh\` on $(date -u +%Y-%m-%d): $(nproc) cores, load average $loadStart at the"
    echo "start and $loadEnd at the end (above 0.5 another job shared the cores). $files photos per task"
    echo "(4000 x 3000 JPEG q90 4:2:0, fractal colour fields with noise, fixed seeds)."
    echo "brimvale converts each task's files in one process with \`-j 2\`; each peer runs one process per"
    echo "file, two at once, one thread each. *ms/file* is wall clock divided by the file count, start-up"
    echo "included. *peak MB* is the resident memory of one file converted alone (\`/usr/bin/time -f %M\`,"
    echo "one thread). The ratios divide the peer's figure by ours: above 1, brimvale is faster or smaller."
    echo
    echo "![ms per file, relative to brimvale](benchmarks.png)"
    echo
    for d in "${descs[@]}"; do
        t=${d%%|*}
        echo "## $t: ${d#*|}"
        echo
        echo "| tool | ms/file | output MB | peak MB | time ratio | size ratio |"
        echo "| --- | ---: | ---: | ---: | ---: | ---: |"
        ourMs= ourBytes=
        for r in "${rows[@]}"; do
            IFS='|' read -r rt tool ms bytes peak <<<"$r"
            [[ $rt == "$t" ]] || continue
            [[ $tool == brimvale ]] && { ourMs=$ms; ourBytes=$bytes; }
            printf '| %s | %s | %s | %s | %s | %s |\n' "${label[$tool]}" "$ms" \
                "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')" "$peak" \
                "$(ratio "$ms" "${ourMs:-$ms}")" "$(ratio "$bytes" "${ourBytes:-$bytes}")"
        done
        echo
    done
} >"$md"
printf '%s\n' "${rows[@]}" >"$work/cmp-rows.txt"
$python "$here/chart.py" "$work/cmp-rows.txt" "$outdir/benchmarks.png"
echo "wrote $md and $outdir/benchmarks.png"
