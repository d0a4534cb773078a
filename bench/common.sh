# Shared by the benchmark scripts: sourced after `bench` (the script's name),
# `repo` and `brimvale` (empty for the default) are set.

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

# Prints the machine and its load, warning when another job shares the cores.
machineLine() {
    local load1
    read -r load1 _ </proc/loadavg
    echo "machine: $(nproc) cores, load average $load1$(awk -v l="$load1" 'BEGIN { if (l > 0.5) print " (busy: figures will be noisy)" }')"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
