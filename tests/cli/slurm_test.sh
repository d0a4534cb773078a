#!/usr/bin/env bash
# Runs the Slurm recipe of docs/scale-out.md on a real scheduler: a one-node
# Slurm (munged, slurmctld, slurmd as children of this script, configured in a
# temporary folder) takes the job script as a four-task array over a tree of
# pictures; the outputs and the merged report must equal one local run.
# Usage: slurm_test.sh PROGRAM SOURCE_DIR. Exit 77 (skipped) only where Slurm
# cannot start at all: not root, or its programs missing (a failure instead
# with BRIMVALE_REQUIRE_PEERS=1).
set -uo pipefail
program=$1
source_dir=$2
doc=$source_dir/docs/scale-out.md

skip() {
    if [ "${BRIMVALE_REQUIRE_PEERS:-}" = 1 ]; then
        echo "FAIL (BRIMVALE_REQUIRE_PEERS=1): $*" >&2
        exit 1
    fi
    echo "SKIP: $*" >&2
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp"/log/*; do
        [ -s "$f" ] && { echo "---- $f"; tail -n 20 "$f"; } >&2
    done
    exit 1
}

[ "$(id -u)" = 0 ] || skip "Slurm's daemons need root here (munged and slurmd run as root)"
for tool in munged mungekey slurmctld slurmd sbatch squeue sinfo scontrol scancel convert; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (apt-get install munge slurmctld slurmd slurm-client imagemagick)"
done

tmp=$(mktemp -d /tmp/brimvale-slurm-XXXXXX)
chmod 755 "$tmp"   # munged refuses a socket folder others cannot enter
mkdir -p "$tmp"/{munge,log,state,spool,run,work}
pids=()
cleanup() {
    if [ -n "${SLURM_CONF:-}" ]; then
        timeout 5 scancel -u root 2>/dev/null
        for _ in $(seq 50); do q=$(timeout 5 squeue -h 2>/dev/null) && [ -z "$q" ] && break; sleep 0.1; done
        timeout 5 scontrol shutdown >/dev/null 2>&1
    fi
    for pid in "${pids[@]}"; do
        for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# ---- munge ----
mungekey -c -k "$tmp/munge/munge.key" || fail "mungekey"
socket=$tmp/munge/munge.sock
munged -F --key-file="$tmp/munge/munge.key" --socket="$socket" --pid-file="$tmp/munge/munged.pid" \
    --seed-file="$tmp/munge/seed" 2>"$tmp/log/munged.log" &
munge_pid=$!
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not start"

# ---- Slurm ----
node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*/NodeName=localhost/')
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=brimvaletest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
MailProg=/bin/true
JobCompType=jobcomp/filetxt
JobCompLoc=$tmp/log/jobcomp.txt
ReturnToService=2
$node State=UNKNOWN
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -D >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
pids+=("$munge_pid")
state=
for _ in $(seq 100); do
    state=$(timeout 5 sinfo -h -o %t 2>/dev/null)
    [ "$state" = idle ] && break
    sleep 0.2
done
[ "$state" = idle ] || fail "the node did not become idle (state: ${state:-none})"

# ---- pictures: three levels, several formats ----
in=$tmp/work/in
i=0
for folder in "" a/ a/b/ a/b/c/ d/; do
    mkdir -p "$in/$folder"
    for name in p1.png p2.jpg p3.bmp; do
        i=$((i + 1))
        convert -size $((30 + i))x$((20 + i)) "plasma:fractal" -seed $i "$in/$folder$name" 2>/dev/null ||
            convert -size $((30 + i))x$((20 + i)) gradient:red-blue "$in/$folder$name" || fail "ImageMagick"
    done
done

# ---- the recipe, as written in the documentation ----
recipe() {
    awk -v tag="<!-- recipe: $1 -->" '$0 == tag {on = 1; next} on && /^```bash/ {inside = 1; next}
        inside && /^```/ {exit} inside {print}' "$doc"
}
cd "$tmp/work" || fail "cd"
recipe slurm-job >convert.sbatch
grep -q -- '--shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT"' convert.sbatch || fail "no job script in $doc"
bindir=$tmp/bin
mkdir -p "$bindir"
ln -s "$program" "$bindir/brimvale"
export PATH=$bindir:$PATH IN=$in OUT=$tmp/work/out REPORTS=$tmp/work/reports
job=$(timeout 10 sbatch --parsable --array=0-3 convert.sbatch) || fail "sbatch refused the job script"
job=${job%%;*}
echo "submitted array job $job"
done_=
for _ in $(seq 600); do
    q=$(timeout 5 squeue -h 2>/dev/null) && [ -z "$q" ] && { done_=1; break; }
    sleep 0.2
done
[ -n "$done_" ] || fail "the array did not finish within 120 s"
# Each task's state and exit code, from the job completion log (written a
# moment after the queue empties).
for _ in $(seq 50); do
    [ "$(grep -c "JobId=" "$tmp/log/jobcomp.txt" 2>/dev/null)" = 4 ] && break
    sleep 0.2
done
tasks=$(grep -c "JobId=" "$tmp/log/jobcomp.txt" 2>/dev/null)
good=$(grep "JobId=" "$tmp/log/jobcomp.txt" | grep -c "JobState=COMPLETED.*ExitCode=0:0")
cat "$tmp/log/jobcomp.txt" | sed 's/^/  /'
[ "$tasks" = 4 ] && [ "$good" = 4 ] || fail "$good of $tasks array tasks completed with status 0 (4 expected)"
for k in 0 1 2 3; do [ -f "$REPORTS/shard-$k.jsonl" ] || fail "no report from task $k"; done

brimvale report merge "$REPORTS"/shard-*.jsonl -o merged.jsonl || fail "report merge"
# The same command on one machine, without a slice, into the same folder
# name (the reports name the outputs) once the array's outputs are moved aside.
mv "$OUT" array-out || fail "mv"
brimvale convert "$IN" -r --mirror -f png -o "$OUT" --update -q -j 2 --report single.jsonl || fail "the local run"
diff -r array-out "$OUT" >/dev/null || { diff -r array-out "$OUT"; fail "the array's outputs differ from the local run's"; }
[ "$(find "$OUT" -type f | wc -l)" = 15 ] || fail "expected 15 outputs"
normal() { sed -e 's/"ms":[0-9.]*/"ms":0/g' -e 's/"reports":[0-9]*/"reports":1/' "$1"; }
diff <(normal single.jsonl) <(normal merged.jsonl) || fail "the merged report differs from the local run's"
grep -q '"files":15,"converted":15,"skipped":0,"failed":0' merged.jsonl || fail "merged summary: $(tail -n 1 merged.jsonl)"
echo "PASS: 4 array tasks, 15 outputs and the merged report equal one local run"
