#!/usr/bin/python3
"""Speed of examples/corpus.py: files per second serially and on local Dask
clusters of 1 and 2 workers, the clusters' start-up, and the scheduler's
per-task overhead against the time one file takes.

    PYTHONPATH=build/python /usr/bin/python3 bench/corpus_bench.py [--files 40] [--seconds 3] [--runs 3]

Writes a corpus of synthetic mono 16-bit WAV files (tones, noise bursts and
clicks at 22.05 and 44.1 kHz) into a temporary folder, then per run:

  serial     every file through corpus.features() in this process, after a
             first file that loads the plug-ins (timed on its own); the
             reading of each file is timed apart from the whole row
  N workers  a local cluster as the script starts one (start-up timed),
             then the script's own Dask path (corpus.run_dask) on it twice:
             files/s of the first pass (each worker's first task imports the
             module and loads the plug-ins, as in a real run) and of the second
  overhead   on a cluster of 2 workers: empty tasks queued 400 at a time
             (seconds per task), one task at a time (round-trip latency),
             and the rows computed in a loop inside one worker (the worker's
             own cost per file, without Dask between the files)

Prints the median of the runs beside the least and greatest, and the load
average before and after (the figures mean little on a busy machine). JSON
of every run: build/bench/corpus.json (or --json PATH).
"""

import argparse
import importlib
import json
import os
import statistics
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
EXAMPLES_DIR = os.path.join(SOURCE_DIR, "examples")


def load_corpus_script():
    """examples/corpus.py as a module (its functions are what is measured)."""
    if EXAMPLES_DIR not in sys.path:
        sys.path.insert(0, EXAMPLES_DIR)
    return importlib.import_module("corpus")


# ---- the corpus ----------------------------------------------------------------

def synthetic_sound(i, seconds, rng):
    """A tone with a slow glide, noise bursts a few times a second, and clicks."""
    rate = 44100 if i % 2 else 22050
    t = np.arange(int(rate * seconds)) / rate
    freq = 110 * 2 ** ((i % 24) / 12) * (1 + 0.05 * t / seconds)
    tone = 0.3 * np.sin(2 * np.pi * np.cumsum(freq) / rate)
    bursts = (np.sin(2 * np.pi * (1.5 + i % 4) * t) > 0.7) * rng.normal(0, 0.25, len(t))
    clicks = np.zeros(len(t))
    clicks[rng.integers(0, len(t), 4 + i % 5)] = 0.9
    return tone + bursts + clicks, rate


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def make_corpus(folder, count, seconds):
    rng = np.random.default_rng(23)
    paths = []
    for i in range(count):
        samples, rate = synthetic_sound(i, seconds, rng)
        path = os.path.join(folder, f"sound{i:04d}.wav")
        write_wav(path, samples, rate)
        paths.append(path)
    return paths


# ---- the measurements ------------------------------------------------------------

class QuietBar:
    """corpus.ProgressBar's interface without the output: run_dask restarts
    it once its client is connected."""

    def __init__(self):
        self.start = time.monotonic()

    def restart(self):
        self.start = time.monotonic()

    def step(self):
        pass


def serial_run(corpus, paths, ugens):
    """Seconds for the first file (plug-ins loaded then, in a fresh process),
    files/s over the rest, and the mean seconds per file of reading and of
    the whole row."""
    first_start = time.monotonic()
    corpus.features(paths[0])
    first = time.monotonic() - first_start
    read = row = 0.0
    for p in paths[1:]:
        t0 = time.monotonic()
        ugens.read_sound(p)
        t1 = time.monotonic()
        result = corpus.features(p)
        row += time.monotonic() - t1
        read += t1 - t0
        if result["status"] != "ok":
            raise RuntimeError(f"{p}: {result['status']}")
    n = len(paths) - 1
    return {"first_file_s": first, "files_per_s": n / row, "read_s": read / n, "row_s": row / n}


def local_cluster(workers):
    """A local cluster as the script makes one (single-threaded processes)."""
    from dask.distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                        silence_logs=40)


def corpus_pass(corpus, paths, address):
    """The script's own Dask path on a running cluster: files/s once the
    client is connected."""
    bar = QuietBar()
    rows = corpus.run_dask(paths, None, bar, 0, address)
    rate = len(paths) / (time.monotonic() - bar.start)
    failed = [r for r in rows if r["status"] != "ok"]
    if failed:
        raise RuntimeError(f"{failed[0]['file']}: {failed[0]['status']}")
    return rate


def cluster_run(corpus, paths, workers):
    """Start-up seconds, then files/s of a first pass (each worker imports
    the module and loads the plug-ins on its first task) and of a second."""
    start = time.monotonic()
    cluster = local_cluster(workers)
    startup = time.monotonic() - start
    try:
        cold = corpus_pass(corpus, paths, cluster.scheduler_address)
        warm = corpus_pass(corpus, paths, cluster.scheduler_address)
    finally:
        cluster.close()
    return {"startup_s": startup, "files_per_s": cold, "warm_files_per_s": warm}


def rows_inside(features, paths):
    """Mean seconds of one row computed in a loop where this runs (a worker)."""
    features(paths[0])
    start = time.monotonic()
    for p in paths[1:]:
        features(p)
    return (time.monotonic() - start) / (len(paths) - 1)


def overhead_run(corpus, paths, workers, count=400, singles=50):
    """Seconds per empty task queued `count` at a time, the round trip of
    one task submitted and awaited alone, and one file's row computed inside
    a worker process (whose environment Dask sets) without Dask between."""
    from dask.distributed import Client, wait

    cluster = local_cluster(workers)
    client = Client(cluster)
    try:
        wait(client.map(abs, range(50), pure=False))  # warm up
        start = time.monotonic()
        wait(client.map(abs, range(count), pure=False))
        queued = (time.monotonic() - start) / count
        start = time.monotonic()
        for i in range(singles):
            client.submit(abs, i, pure=False).result()
        single = (time.monotonic() - start) / singles
        inside = client.submit(rows_inside, corpus.features, paths, pure=False).result()
        return {"queued_task_s": queued, "round_trip_s": single, "worker_row_s": inside}
    finally:
        client.close()
        cluster.close()


# ---- the report ----------------------------------------------------------------

def spread(values):
    return statistics.median(values), min(values), max(values)


def report(runs, args, loads):
    print(f"corpus: {args.files} files of {args.seconds:g} s (22.05 and 44.1 kHz, mono 16-bit); "
          f"median of {len(runs)} runs [least, greatest]")
    print(f"load average (1 min) before {loads[0]:.2f}, after {loads[1]:.2f} on {os.cpu_count()} cores")

    def line(label, key, path, scale=1.0, unit=""):
        med, lo, hi = spread([r[key][path] * scale for r in runs])
        print(f"  {label:<44} {med:9.2f} {unit:<8} [{lo:.2f}, {hi:.2f}]")

    line("serial: first file (loads the plug-ins)", "serial", "first_file_s", 1e3, "ms")
    line("serial: files/s", "serial", "files_per_s", 1.0, "files/s")
    line("serial: one row (read, render, reduce)", "serial", "row_s", 1e3, "ms")
    line("serial: reading one file", "serial", "read_s", 1e3, "ms")
    for w in args.workers:
        line(f"{w} worker{'s' if w > 1 else ''}: cluster start-up", f"workers{w}", "startup_s", 1.0, "s")
        line(f"{w} worker{'s' if w > 1 else ''}: files/s, first pass", f"workers{w}", "files_per_s", 1.0, "files/s")
        line(f"{w} worker{'s' if w > 1 else ''}: files/s, second pass", f"workers{w}", "warm_files_per_s", 1.0,
             "files/s")
    line("per empty task, 400 queued (2 workers)", "overhead", "queued_task_s", 1e3, "ms")
    line("one task's round trip (2 workers)", "overhead", "round_trip_s", 1e3, "ms")
    line("one row in a loop inside a worker", "overhead", "worker_row_s", 1e3, "ms")
    row = statistics.median(r["serial"]["row_s"] for r in runs)
    queued = statistics.median(r["overhead"]["queued_task_s"] for r in runs)
    print(f"  per-task overhead / one file's row: {100 * queued / row:.1f} %")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=40, help="files in the corpus (default 40)")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each file (default 3 s)")
    ap.add_argument("--runs", type=int, default=3, help="runs; medians are reported (default 3)")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2], help="cluster sizes (default 1 2)")
    ap.add_argument("--json", default=os.path.join(SOURCE_DIR, "build", "bench", "corpus.json"),
                    help="where to write every run's figures")
    args = ap.parse_args(argv)
    if args.files < 2 or args.runs < 1 or args.seconds <= 0 or min(args.workers) < 1:
        ap.error("--files at least 2, --runs at least 1, --seconds above 0, --workers at least 1")

    corpus = load_corpus_script()
    ugens = corpus.import_ugens()
    # Worker processes inherit the environment: let them find the module.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), corpus.BUILD_PYTHON]))
    loads = [os.getloadavg()[0]]
    runs = []
    with tempfile.TemporaryDirectory(prefix="corpus-bench-") as folder:
        paths = make_corpus(folder, args.files, args.seconds)
        for r in range(args.runs):
            print(f"run {r + 1}/{args.runs} ...", file=sys.stderr, flush=True)
            run = {"serial": serial_run(corpus, paths, ugens)}
            for w in args.workers:
                run[f"workers{w}"] = cluster_run(corpus, paths, w)
            run["overhead"] = overhead_run(corpus, paths, 2)
            runs.append(run)
    loads.append(os.getloadavg()[0])
    report(runs, args, loads)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"files": args.files, "seconds": args.seconds, "load_average": loads, "runs": runs}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
