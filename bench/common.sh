# Shared by the benchmark scripts: sourced after `bench` (the script's name),
# `repo` and `brimvale` (empty for the default) are set; the functions that
# make or keep files use the scratch folder `work`.

die() { echo "$bench: $*" >&2; exit 1; }

# The binary to time: the given one, else brimvale on PATH, else this tree's build.
if [[ -z $brimvale ]]; then
    if command -v brimvale >/dev/null; then
        brimvale=$(command -v brimvale)
    else
        brimvale=$repo/build/src/cli/brimvale
    fi
fi
[[ -x $brimvale ]] || die "no brimvale binary at $brimvale (build the brimvale target, or pass --brimvale PATH)"

# Real ImageMagick: `magick` (7) or the versioned 6 name before a plain `convert`,
# which may be a wrapper.
magick=
for c in magick convert-im6.q16 convert-im6 convert; do
    if command -v "$c" >/dev/null; then magick=$c; break; fi
done
[[ -n $magick ]] || die "ImageMagick is missing (scripts/setup-deps installs it)"

nowNs() { date +%s%N; }

# The load average of the last minute.
loadAverage() {
    local load1 _
    read -r load1 _ </proc/loadavg
    echo "$load1"
}

# Prints the machine and its load, warning when another job shares the cores.
machineLine() {
    local load1
    load1=$(loadAverage)
    echo "machine: $(nproc) cores, load average $load1$(awk -v l="$load1" 'BEGIN { if (l > 0.5) print " (busy: figures will be noisy)" }')"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Empties the folder $1, creating it if need be.
freshDir() {
    rm -rf "$1"
    mkdir -p "$1"
}

# The camera-size sources: 4000 x 3000 JPEGs q90 4:2:0 like most camera files, soft fractal
# colour fields with a little sensor-like noise, fixed seeds. Made once, two at a time, into a
# folder named by the recipe, so a change of recipe never mixes stale pictures in. Sets
# `photoDir` and `inputs` to the first $1 (1..40) and reads them into the page cache, so no
# run pays for the first read.
cameraPhotos() {
    local count=$1 recipe="plasma-fractal blur0x1 gauss0.25 q90 2x2 v1" i missing=()
    photoDir=$work/src-$(printf '%s' "$recipe" | cksum | cut -d' ' -f1)
    mkdir -p "$photoDir"
    for ((i = 1; i <= count; i++)); do
        [[ -s $photoDir/$(printf 'photo_%02d.jpg' "$i") ]] || missing+=("$i")
    done
    if ((${#missing[@]})); then
        echo "generating ${#missing[@]} source pictures in $photoDir (once; several seconds each)"
        # shellcheck disable=SC2016 # the inner script expands its own arguments
        printf '%s\n' "${missing[@]}" | xargs -P2 -I{} sh -c '
            name=$(printf "photo_%02d.jpg" "$1")
            "$2" -size 4000x3000 -seed "$1" plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian \
                -sampling-factor 2x2 -quality 90 "$3/.$name" && mv "$3/.$name" "$3/$name"' _ {} "$magick" "$photoDir"
    fi
    inputs=()
    for ((i = 1; i <= count; i++)); do
        inputs+=("$photoDir/$(printf 'photo_%02d.jpg' "$i")")
    done
    cat "${inputs[@]}" >/dev/null
}

# The animation: a fractal colour field panned and brightened a little per frame, 100 frames
# of 480 x 360 with a local palette of 256 colours each, delays cycling 3..7 hundredths. Made
# once; sets `anim` to it.
animationSource() {
    anim=$work/anim-v1.gif
    if [[ -s $anim ]]; then return; fi
    echo "generating $anim (once)"
    "$magick" -size 640x480 -seed 7 plasma:fractal -blur 0x1 "$work/base.png"
    local args=() i
    for ((i = 0; i < 100; i++)); do
        args+=(-delay $((3 + i % 5)) "(" "$work/base.png" -crop "480x360+$i+$i" +repage -modulate $((90 + i % 20)) ")")
    done
    "$magick" "${args[@]}" -loop 0 "$work/.anim.gif"
    mv "$work/.anim.gif" "$anim"
}

# Times every tool of `tools` in each of `rounds` rounds. A run fills the emptied folder
# $work/$1<tool> by `${runner[<tool>]} FOLDER` (its output kept in $work/<tool>.log) and is
# then checked by the script's `checkOutputs FOLDER TOOL`; its time divided by $2, the files
# it converts, goes into times[<tool>] (ms, one figure a round). Prints a line a round, in ms
# per $3.
timeRounds() {
    local prefix=$1 perRun=$2 unit=$3 r tool out start end ms line
    declare -gA times=()
    for ((r = 1; r <= rounds; r++)); do
        line="round $r:"
        for tool in "${tools[@]}"; do
            out=$work/$prefix$tool
            freshDir "$out"
            start=$(nowNs)
            "${runner[$tool]}" "$out" >"$work/$tool.log" 2>&1 || { cat "$work/$tool.log" >&2; die "$tool failed"; }
            end=$(nowNs)
            checkOutputs "$out" "$tool"
            ms=$(awk -v a="$start" -v b="$end" -v n="$perRun" 'BEGIN { printf "%.1f", (b - a) / 1e6 / n }')
            times[$tool]+="$ms "
            line+=" $tool $ms"
        done
        echo "$line  (ms per $unit)"
    done
}

# Peak resident memory (kB) of one command run alone, writing into the emptied folder $1:
# `peakKb FOLDER COMMAND...`.
peakKb() {
    freshDir "$1"
    shift
    /usr/bin/time -o "$work/peak.txt" -f %M "$@" >"$work/peak.log" 2>&1 || { cat "$work/peak.log" >&2; die "$1 failed"; }
    tail -n 1 "$work/peak.txt"
}
