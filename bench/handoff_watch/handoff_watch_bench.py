#!/usr/bin/env python3
"""Cost and gain of the hand-off watching on whole vadprobe runs.

In one sitting, with the watching off, on and in its default mode (the switch
KESU_HOST_WATCH unset, which is auto), it times
  - a batch of as many concurrent vadprobe runs as the machine has processors,
  - one run alone on every processor,
  - one run alone on two processors (taskset: the first two the caller may
    run on),
each case repeated ROUNDS times with the modes interleaved, and prints the
median wall time and the median processor time (user + system of the runs)
of each, beside the figures with the watching off.

Usage: bench/handoff_watch/handoff_watch_bench.py [BUILD_DIR] [ROUNDS] [SECONDS]
  BUILD_DIR  the build folder holding vadprobe (default: build)
  ROUNDS     repetitions of each case (default: 5)
  SECONDS    length of the recording each run reads, made by repeating
             testsrc/sa1.wav (default: 60)

Each run works in a scratch folder laid out as the project (models/ and a
testsrc/ of its own, build/ for the segment list), so nothing of the project's
own build folder is touched. Runs use the accelerator model, the path that
hands jobs between threads.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODES = [("off", "off"), ("default", None), ("on", "on")]


def make_recording(src, dst, seconds):
    with wave.open(src, "rb") as w:
        params = w.getparams()
        frames = w.readframes(w.getnframes())
    want = int(seconds * params.framerate) * params.sampwidth * params.nchannels
    data = (frames * (want // len(frames) + 1))[:want]
    with wave.open(dst, "wb") as out:
        out.setparams(params)
        out.writeframes(data)


def make_workspace(base, index, recording):
    d = os.path.join(base, "run%d" % index)
    os.makedirs(os.path.join(d, "testsrc"))
    os.makedirs(os.path.join(d, "build"))
    os.symlink(os.path.join(ROOT, "models"), os.path.join(d, "models"))
    os.symlink(recording, os.path.join(d, "testsrc", "bench.wav"))
    return d


def run_batch(vadprobe, dirs, mode, cpus=None):
    """Starts one run in each folder at once; wall and processor seconds."""
    env = dict(os.environ)
    env.pop("KESU_HOST_WATCH", None)
    if mode is not None:
        env["KESU_HOST_WATCH"] = mode
    cmd = [vadprobe, "testsrc/bench.wav", "models/vad_encoder_oru.oru"]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    procs = [subprocess.Popen(cmd, cwd=d, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for d in dirs]
    codes = [p.wait() for p in procs]
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if any(c != 0 for c in codes):
        sys.exit("vadprobe failed (exit codes %s) in %s" % (codes, dirs))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    vadprobe = os.path.join(build, "vadprobe")
    if not os.access(vadprobe, os.X_OK):
        sys.exit("no vadprobe in %s" % build)
    allowed = sorted(os.sched_getaffinity(0))
    procs = len(allowed)
    base = tempfile.mkdtemp(prefix="handoff_watch_bench.")
    try:
        recording = os.path.join(base, "bench.wav")
        make_recording(os.path.join(ROOT, "testsrc", "sa1.wav"), recording, seconds)
        dirs = [make_workspace(base, i, recording) for i in range(procs)]
        cases = [("batch of %d" % procs, dirs, None), ("one run", dirs[:1], None)]
        if procs > 2:
            # Two of the processors this run may use, not whichever the
            # machine numbers 0 and 1.
            pair = ",".join(str(c) for c in allowed[:2])
            cases.append(("one run on 2 processors (%s)" % pair, dirs[:1], pair))
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print("vadprobe %s, %.0f s recording, %d processors, load average %s at the start, %d rounds"
              % (vadprobe, seconds, procs, load, rounds))
        results = {}
        for r in range(rounds):
            for name, case_dirs, cpus in cases:
                # The modes take turns in a rotating order, so a change of the
                # machine's load during the sitting falls on each alike.
                order = MODES[r % len(MODES):] + MODES[:r % len(MODES)]
                for label, mode in order:
                    results.setdefault((name, label), []).append(run_batch(vadprobe, case_dirs, mode, cpus))
        print("%-26s %-8s %10s %10s %9s %9s" % ("case", "watching", "wall s", "cpu s", "wall/off", "cpu/off"))
        for name, _, _ in cases:
            off_wall = statistics.median(w for w, _ in results[(name, "off")])
            off_cpu = statistics.median(c for _, c in results[(name, "off")])
            for label, _ in MODES:
                wall = statistics.median(w for w, _ in results[(name, label)])
                cpu = statistics.median(c for _, c in results[(name, label)])
                print("%-26s %-8s %10.3f %10.3f %9.3f %9.3f" % (name, label, wall, cpu, wall / off_wall, cpu / off_cpu))
        with open("/proc/loadavg") as f:
            print("load average %s at the end" % f.read().split()[0])
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
