#!/usr/bin/env bash
# Pairs the whole vadprobe process of the working tree against that of an
# earlier commit on a 60-second recording, with the host and the accelerator
# model, on two pinned processors and on all of them.
#
#   bench/vadprobe/pair_commits.sh COMMIT [RUNS] [RECORDING.wav]
#
# COMMIT's vadprobe is built in a temporary worktree (or VADPROBE_OLD names
# it already built); the working tree's in build-pair/ (or VADPROBE_NEW). Both run in one scratch
# folder laid out as the project (the working tree's models/, the recording,
# build/), so they read the same inputs. RUNS (default 21) pairs per setting,
# the two programs taking turns (new, old, new, old ...) so that a drift of
# the machine's speed hits both alike. Each run is timed by /usr/bin/time;
# printed per setting: the median wall seconds, CPU seconds and peak resident
# MiB of each, and the median of the pair-by-pair wall ratio new/old. Without
# RECORDING, testsrc/sa1.wav is joined end to end to 60 seconds.
#
# Before timing, the outputs are compared: the segment file, both frontend
# text files and the console text (the lines with time figures aside) must
# be byte-identical between the two programs.
set -euo pipefail

if [ $# -lt 1 ]; then
    sed -n '2,20p' "$0"
    exit 2
fi
base_commit=$1
runs=${2:-21}
recording=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-4}

scratch=$(mktemp -d /tmp/vadprobe_pair.XXXXXX)
worktree=$scratch/base_tree
cleanup() {
    git -C "$root" worktree remove --force "$worktree" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

if [ -n "${VADPROBE_OLD:-}" ]; then
    old_bin=$VADPROBE_OLD
else
    echo "building $base_commit in a temporary worktree"
    git -C "$root" worktree add --detach "$worktree" "$base_commit" >/dev/null
    cmake -S "$worktree" -B "$worktree/build" -DORU_SANITIZE= >/dev/null
    cmake --build "$worktree/build" -j"$jobs" --target vadprobe >/dev/null
    old_bin=$worktree/build/vadprobe
fi

if [ -n "${VADPROBE_NEW:-}" ]; then
    new_bin=$VADPROBE_NEW
else
    echo "building the working tree in build-pair/"
    cmake -S "$root" -B "$root/build-pair" -DORU_SANITIZE= >/dev/null
    cmake --build "$root/build-pair" -j"$jobs" --target vadprobe >/dev/null
    new_bin=$root/build-pair/vadprobe
fi

work=$scratch/work
mkdir -p "$work/models" "$work/testsrc" "$work/build"
cp "$root"/models/*.oru "$root/models/am.mvn" "$work/models/"
if [ -n "$recording" ]; then
    cp "$recording" "$work/testsrc/long60.wav"
else
    python3 - "$root/testsrc/sa1.wav" "$work/testsrc/long60.wav" <<'EOF'
import sys, wave
with wave.open(sys.argv[1], "rb") as w:
    params, frames = w.getparams(), w.readframes(w.getnframes())
need = 60 * params.framerate * params.sampwidth * params.nchannels
data = (frames * (need // len(frames) + 1))[:need]
with wave.open(sys.argv[2], "wb") as out:
    out.setparams(params)
    out.writeframes(data)
EOF
fi

# One run in the scratch folder: console text to $3, its figures appended to
# $4 as "wall user system peak_kib" (wall from the nanosecond clock, since
# /usr/bin/time gives it to 10 ms only; the rest from /usr/bin/time).
run_one() {
    local bin=$1 model=$2 out=$3 times=$4
    shift 4
    local start end
    start=$(date +%s%N)
    (cd "$work" && "$@" /usr/bin/time -f "%U %S %M" -o "$scratch/one_run" \
        "$bin" testsrc/long60.wav "models/$model" >"$out" 2>&1)
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$scratch/one_run")" |
        awk '{ printf "%.6f %s %s %s\n", $1 / 1e6, $2, $3, $4 }' >>"$times"
}

# The console text without the lines that carry time figures, and with the
# source line numbers of log lines ("[INFO] function:123") taken out, since
# those move with any edit of the file that prints them.
steady_text() {
    grep -v -E '耗时|时间|速度|微秒|毫秒|帧/秒|\[PERF\]' "$1" | sed -E 's/^(\[[A-Z]+\] [A-Za-z_0-9]+):[0-9]+ /\1 /'
}

outputs_of() {
    local bin=$1 model=$2 dir=$3
    mkdir -p "$dir"
    run_one "$bin" "$model" "$dir/stdout.txt" /dev/null
    cp "$work/build/vad_segments.txt" "$work/c_frontend_output.txt" "$work/c_frontend_validation.txt" "$dir/"
    steady_text "$dir/stdout.txt" >"$dir/stdout.steady"
}

for model in vad_encoder_host.oru vad_encoder_oru.oru; do
    outputs_of "$new_bin" "$model" "$scratch/out_new"
    outputs_of "$old_bin" "$model" "$scratch/out_old"
    for f in vad_segments.txt c_frontend_output.txt c_frontend_validation.txt stdout.steady; do
        if cmp -s "$scratch/out_new/$f" "$scratch/out_old/$f"; then
            echo "$model: $f identical"
        else
            echo "$model: $f DIFFERS"
        fi
    done
done

cpus_all=$(nproc)
# The pinned setting takes two of the processors this script may use.
pair=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
summary() {
    python3 - "$1" "$2" <<'EOF'
import statistics, sys
def rows(path):
    return [[float(x) for x in line.split()] for line in open(path) if line.strip()]
a, b = rows(sys.argv[1]), rows(sys.argv[2])
n = min(len(a), len(b))
med = statistics.median
for name, r in (("new", a[:n]), ("old", b[:n])):
    print(f"  {name}: wall {med(x[0] for x in r):.3f} s, cpu {med(x[1] + x[2] for x in r):.3f} s, "
          f"peak {med(x[3] for x in r) / 1024:.1f} MiB")
print(f"  new/old wall (median of {n} pairs): {med(a[i][0] / b[i][0] for i in range(n)):.3f}")
print(f"  new/old cpu  (median of {n} pairs): "
      f"{med((a[i][1] + a[i][2]) / (b[i][1] + b[i][2]) for i in range(n)):.3f}")
EOF
}

for model in vad_encoder_host.oru vad_encoder_oru.oru; do
    for setting in pinned all; do
        if [ "$setting" = pinned ]; then
            prefix=(taskset -c "$pair")
            label="2 processors ($pair)"
        else
            prefix=()
            label="all $cpus_all processors"
        fi
        : >"$scratch/t_new"
        : >"$scratch/t_old"
        run_one "$new_bin" "$model" /dev/null /dev/null "${prefix[@]}"  # warm-up
        run_one "$old_bin" "$model" /dev/null /dev/null "${prefix[@]}"
        for _ in $(seq "$runs"); do
            run_one "$new_bin" "$model" /dev/null "$scratch/t_new" "${prefix[@]}"
            run_one "$old_bin" "$model" /dev/null "$scratch/t_old" "${prefix[@]}"
        done
        echo "$model, $label, $runs pairs:"
        summary "$scratch/t_new" "$scratch/t_old"
    done
done
