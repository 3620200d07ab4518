#!/usr/bin/python3
"""Feature table of a folder of sound files, computed on a Dask cluster.

    PYTHONPATH=build/python examples/corpus.py SOUNDS/ -o features.csv --workers 2
    PYTHONPATH=build/python examples/corpus.py SOUNDS/ -o features.csv --scheduler tcp://host:8786

Each file is rendered through one patch (its first channel, at its own sample
rate, blocks of 64) and reduced to one CSV row:

    file, status, seconds, sample_rate
    rms_mean, rms_max, rms_std     RMS (10 Hz smoothing) over every sample
    chroma_0 .. chroma_11          mean Chromagram (2048-point Hann FFT, hop
                                   1024, classes from C) over the blocks after
                                   the first full frame; empty for shorter files
    entropy_0 .. entropy_3         mean SpectralEntropy in 4 bands, likewise
    onsets, mean_slope             AttackSlope onsets (window 512 samples, level
                                   and peak thresholds 0.01, at least 8 blocks
                                   apart) and the mean of their slopes, in log
                                   power per block x 100 (empty if none)

A file that cannot be read or rendered gets status "error: <message>" and
empty features; the run goes on. Rows follow the sorted file names, so the
table does not depend on the number of workers.
"""

import argparse
import csv
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_PYTHON = os.path.join(os.path.dirname(HERE), "build", "python")
SOUND_EXTENSIONS = {".wav", ".flac", ".aif", ".aiff", ".ogg", ".au", ".caf", ".w64", ".rf64"}
BLOCK = 64
FFT_SIZE = 2048
CHROMA, BANDS = 12, 4

FEATURES = (["seconds", "sample_rate", "rms_mean", "rms_max", "rms_std"]
            + [f"chroma_{k}" for k in range(CHROMA)] + [f"entropy_{k}" for k in range(BANDS)]
            + ["onsets", "mean_slope"])
COLUMNS = ["file", "status"] + FEATURES

PATCH = {
    "blockSize": BLOCK,
    "buffers": [{"channels": 1, "frames": FFT_SIZE}],
    "units": [
        {"name": "in", "type": "signal", "params": {"data": []}},
        {"name": "level", "type": "RMS", "inputs": ["in", 10]},
        {"name": "fft", "type": "fft", "rate": "control", "inputs": ["in"],
         "params": {"buffer": 0, "size": FFT_SIZE, "hop": 0.5, "window": "hann"}},
        {"name": "chroma", "type": "Chromagram", "rate": "control", "outputs": CHROMA,
         "inputs": ["fft", FFT_SIZE, CHROMA, 32.703197, 8, 0, 0.9, 2, 1]},
        {"name": "entropy", "type": "SpectralEntropy", "rate": "control", "outputs": BANDS,
         "inputs": ["fft", FFT_SIZE, BANDS]},
        {"name": "attack", "type": "AttackSlope", "rate": "control", "outputs": 6,
         "inputs": ["in", 512, 5, 0.5, 0.01, 0.01, 8, 1]},
    ],
    "record": (["level"] + [f"chroma:{k}" for k in range(CHROMA)] + [f"entropy:{k}" for k in range(BANDS)]
               + ["attack:0", "attack:2"]),
}


def import_ugens():
    """The module from the environment's PYTHONPATH, else from this tree's build."""
    try:
        import ugens
    except ImportError:
        sys.path.insert(0, BUILD_PYTHON)
        import ugens
    return ugens


def number(v):
    return "" if v is None or (isinstance(v, float) and math.isnan(v)) else repr(float(v))


def reduce_outputs(out, frames):
    """The recorded outputs of one render as the row's feature values."""
    level = out["level"][:frames].astype(np.float64)
    per_block = slice(0, None, BLOCK)
    first_frame = FFT_SIZE // BLOCK  # the block after which the first frame exists
    row = {"rms_mean": level.mean() if frames else None, "rms_max": level.max() if frames else None,
           "rms_std": level.std() if frames else None}
    for name, count in (("chroma", CHROMA), ("entropy", BANDS)):
        for k in range(count):
            values = out[f"{name}:{k}"][per_block][first_frame:].astype(np.float64)
            row[f"{name}_{k}"] = values.mean() if len(values) else None
    # An onset starts the holding output (it holds 1 for minGap blocks, then
    # drops for at least one block); its slope is in the block it starts.
    holding = out["attack:0"][per_block]
    slope = out["attack:2"][per_block].astype(np.float64)
    starts = np.flatnonzero(np.diff(holding, prepend=np.float32(0)) > 0)
    row["onsets"] = len(starts)
    row["mean_slope"] = slope[starts].mean() if len(starts) else None
    return row


def features(path, plugins=None):
    """One CSV row (a dict of strings) for one sound file; never raises."""
    row = {c: "" for c in COLUMNS}
    row["file"] = path
    try:
        ugens = import_ugens()
        samples, rate = ugens.read_sound(path)
        frames = samples.shape[0]
        out = ugens.render(PATCH, inputs={"in": samples[:, 0]}, sample_rate=rate,
                           blocks=-(-frames // BLOCK), plugins=plugins)
        values = reduce_outputs(out, frames)
        values.update(seconds=frames / rate, sample_rate=rate)
        for k, v in values.items():
            row[k] = str(v) if k == "onsets" else number(v)
        row["status"] = "ok"
    except Exception as e:  # a failing file is reported in its row
        row["status"] = f"error: {type(e).__name__}: {e}".replace("\n", " ")
    return row


def sound_files(folder):
    found = []
    for root, _dirs, names in os.walk(folder):
        found += [os.path.join(root, n) for n in names if os.path.splitext(n)[1].lower() in SOUND_EXTENSIONS]
    return sorted(found)


class ProgressBar:
    """A one-line bar on standard error: done/total, rate and time left."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.stream, self.start, self.done = total, stream, time.monotonic(), 0
        self.tty = stream.isatty()

    def restart(self):
        """Counts time from now (once the cluster is up)."""
        self.start = time.monotonic()

    def step(self):
        self.done += 1
        if not self.tty and self.done not in (self.total,) and self.done % max(1, self.total // 10):
            return
        elapsed = time.monotonic() - self.start
        rate = self.done / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        filled = int(30 * self.done / max(1, self.total))
        line = f"[{'=' * filled}{' ' * (30 - filled)}] {self.done}/{self.total}  {rate:.1f} files/s  {left:.0f} s left"
        self.stream.write(("\r" + line) if self.tty else line + "\n")
        self.stream.flush()

    def finish(self):
        if self.tty:
            self.stream.write("\n")


def run_serial(paths, plugins, bar):
    rows = []
    for p in paths:
        rows.append(features(p, plugins))
        bar.step()
    return rows


def run_dask(paths, plugins, bar, workers, scheduler):
    from dask.distributed import Client, LocalCluster, as_completed

    if scheduler:
        client, cluster = Client(scheduler), None
    else:
        # Worker processes inherit the environment: let them find the module.
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), BUILD_PYTHON]))
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=40)
        client = Client(cluster)
    bar.restart()
    try:
        futures = client.map(features, paths, plugins=plugins, pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        rows = [None] * len(paths)
        for future in as_completed(futures):
            i = index[future.key]
            try:
                rows[i] = future.result()
            except Exception as e:  # the worker itself failed (crashed or was lost)
                rows[i] = {c: "" for c in COLUMNS} | {"file": paths[i], "status": f"error: worker: {e}"}
            bar.step()
        return rows
    finally:
        client.close()
        if cluster:
            cluster.close()


def task_overhead(workers, scheduler, count=400):
    """Seconds per empty task, round trip through the scheduler."""
    from dask.distributed import Client, LocalCluster, wait

    cluster = None if scheduler else LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                  dashboard_address=None, silence_logs=40)
    client = Client(scheduler or cluster)
    try:
        wait(client.map(abs, range(50), pure=False))  # warm up
        start = time.monotonic()
        wait(client.map(abs, range(count), pure=False))
        return (time.monotonic() - start) / count
    finally:
        client.close()
        if cluster:
            cluster.close()


def write_table(stream, rows):
    writer = csv.DictWriter(stream, COLUMNS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="folder searched (recursively) for sound files")
    ap.add_argument("-o", "--out", default="-", help="CSV file to write (default: standard output)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=2, help="worker processes of a local cluster (default 2)")
    where.add_argument("--scheduler", help="address of a running Dask scheduler (tcp://HOST:8786)")
    where.add_argument("--serial", action="store_true", help="no cluster: every file in this process")
    ap.add_argument("--plugins", help="plug-in directory (the same path on every worker)")
    ap.add_argument("--overhead", action="store_true", help="also measure the cluster's per-task overhead")
    args = ap.parse_args(argv)
    if args.workers < 1:
        ap.error("--workers: at least 1")
    paths = sound_files(args.folder)
    if not paths:
        ap.error(f"{args.folder}: no sound files found")
    bar = ProgressBar(len(paths))
    start = time.monotonic()
    if args.serial:
        rows = run_serial(paths, args.plugins, bar)
    else:
        rows = run_dask(paths, args.plugins, bar, args.workers, args.scheduler)
    bar.finish()
    elapsed = time.monotonic() - bar.start
    if not args.serial:
        print(f"cluster started in {bar.start - start:.2f} s", file=sys.stderr)
    if args.out == "-":
        write_table(sys.stdout, rows)
    else:
        with open(args.out, "w", newline="") as f:
            write_table(f, rows)
    failed = sum(r["status"] != "ok" for r in rows)
    print(f"{len(rows)} files ({failed} failed) in {elapsed:.2f} s: {len(rows) / elapsed:.2f} files/s", 
          file=sys.stderr)
    if args.overhead and not args.serial:
        print(f"per-task overhead: {task_overhead(args.workers, args.scheduler) * 1e3:.2f} ms", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
