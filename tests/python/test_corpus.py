"""examples/corpus.py: a local cluster of two workers gives the serial table."""

import csv
import os
import subprocess
import sys
import wave

import numpy as np

from conftest import BINARY_DIR, SOURCE_DIR

SCRIPT = os.path.join(SOURCE_DIR, "examples", "corpus.py")


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def make_corpus(folder, count=20):
    """Short tones, noise bursts and clicks at two rates; the last file is not a sound."""
    rng = np.random.default_rng(5)
    for i in range(count - 1):
        rate = 16000 if i % 3 else 22050
        t = np.arange(int(rate * (0.3 + 0.05 * (i % 4)))) / rate
        tone = 0.4 * np.sin(2 * np.pi * (110 * (i + 2)) * t)
        bursts = (np.sin(2 * np.pi * (2 + i % 3) * t) > 0.6) * rng.normal(0, 0.3, len(t))
        sub = folder / ("b" if i % 2 else "a")
        sub.mkdir(exist_ok=True)
        write_wav(sub / f"sound{i:02d}.wav", tone + bursts, rate)
    (folder / "zz-broken.wav").write_text("not a sound file")


def run_corpus(tmp_path, folder, name, *args):
    out = tmp_path / name
    env = dict(os.environ, PYTHONPATH=os.path.join(BINARY_DIR, "python"))
    run = subprocess.run([sys.executable, SCRIPT, str(folder), "-o", str(out), *args], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "20/20" in run.stderr  # the progress bar reached the end
    with open(out, newline="") as f:
        return list(csv.DictReader(f))


def test_two_workers_give_the_serial_table(tmp_path):
    folder = tmp_path / "sounds"
    folder.mkdir()
    make_corpus(folder)
    serial = run_corpus(tmp_path, folder, "serial.csv", "--serial")
    cluster = run_corpus(tmp_path, folder, "cluster.csv", "--workers", "2")
    assert cluster == serial
    assert len(serial) == 20
    good, broken = serial[:-1], serial[-1]
    assert all(r["status"] == "ok" for r in good)
    assert broken["file"].endswith("zz-broken.wav") and broken["status"].startswith("error: PatchError: ")
    assert broken["rms_mean"] == "" and broken["onsets"] == ""
    # The features say something: bursts are found, chroma and entropy are filled.
    assert all(int(r["onsets"]) > 0 and r["mean_slope"] != "" for r in good)
    assert all(float(r["chroma_0"]) >= 0 and float(r["entropy_3"]) > 0 for r in good)
