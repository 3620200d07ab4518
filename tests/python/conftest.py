"""Shared helpers of the Python tests: where the build is, and running the
command-line renderer to compare against."""

import csv
import os
import subprocess

import numpy as np
import pytest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("UGEN_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
RENDERER = os.path.join(BINARY_DIR, "bin", "ugen-render")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def render_csv(tmp_path, patch_path, *args):
    """The renderer's CSV of a patch as {label: float32 array}."""
    out = tmp_path / "out.csv"
    run = subprocess.run([RENDERER, str(patch_path), "-o", str(out), *args], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    labels, body = rows[0], rows[1:]
    columns = np.array(body, dtype=np.float32).reshape(len(body), len(labels)).T
    return {label: columns[i] for i, label in enumerate(labels)}


def assert_same_bits(actual, expected):
    """Equal as float32 bit patterns, NaNs matching NaNs (the CSV keeps no payload)."""
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    assert np.array_equal(actual[~nan].view(np.uint32), expected[~nan].view(np.uint32))


@pytest.fixture
def sine_patch():
    """A 440 Hz sine at 8 kHz metered by RMS, plus a signal unit fed from inputs."""
    return {
        "sampleRate": 8000, "blockSize": 16, "blocks": 20,
        "units": [
            {"name": "src", "type": "signal", "params": {"data": [0.5, -0.5]}},
            {"name": "tone", "type": "sine", "params": {"freq": 440, "amp": 0.5}},
            {"name": "level", "type": "RMS", "inputs": ["src", 10]},
        ],
        "record": ["src", "tone", "level"],
    }
