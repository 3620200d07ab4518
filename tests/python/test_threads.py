"""Renders on several Python threads at once: the interpreter lock is released
while the engine runs, and each render keeps its own results and printed text."""

import os
import threading
import time

import numpy as np
import ugens

from conftest import EXAMPLES

PATCHES = ["demo.json", "roughness.json", "textmeter.json", "onsetslope.json"]


def render_each(name):
    return ugens.render(os.path.join(EXAMPLES, name), blocks=300, capture_output=True)


def test_threads_give_the_arrays_of_one_after_the_other():
    serial = {name: render_each(name) for name in PATCHES}
    results, errors = {}, []

    def work(name):
        try:
            results[name] = render_each(name)
        except Exception as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(name,)) for name in PATCHES * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for name, (arrays, text) in serial.items():
        got_arrays, got_text = results[name]
        assert got_text == text
        assert list(got_arrays) == list(arrays)
        for label in arrays:
            np.testing.assert_array_equal(got_arrays[label], arrays[label])


def test_the_interpreter_runs_while_a_render_does():
    # A counter thread keeps counting during a long render only if the lock is free.
    counts = []
    done = threading.Event()

    def count():
        n = 0
        while not done.is_set():
            n += 1
            if n % 1000 == 0:
                counts.append(time.monotonic())

    counter = threading.Thread(target=count)
    start = time.monotonic()
    counter.start()
    ugens.render(os.path.join(EXAMPLES, "roughness.json"), blocks=3000)
    end = time.monotonic()
    done.set()
    counter.join()
    during = [t for t in counts if start + 0.25 * (end - start) < t < start + 0.75 * (end - start)]
    assert during, "the counter thread did not run while the engine rendered"


def test_error_reports_belong_to_the_render_that_made_them(tmp_path):
    # Renders that report errors run beside clean ones: only they raise, each
    # with its own count, however the threads interleave.
    failing = {"blockSize": 64, "blocks": 400,
               "units": [{"name": "t", "type": "sine"}, {"name": "log", "type": "FeatureSave", "rate": "control",
                                                         "inputs": [1, 1, "t"]}],
               "commands": [{"block": b, "unit": "log", "name": "createfile",
                             "args": [str(tmp_path / "missing" / f"{b}.bin")]} for b in (0, 100, 200)],
               "record": ["t"]}
    outcomes, errors = [], []

    def work(patch, rounds):
        try:
            for _ in range(rounds):
                try:
                    ugens.render(patch, capture_output=True)
                    outcomes.append(("clean", patch is failing))
                except ugens.RenderError as e:
                    outcomes.append((e.reports, patch is failing))
        except Exception as e:  # reported below, not lost in the thread
            errors.append(e)

    clean = os.path.join(EXAMPLES, "roughness.json")
    threads = [threading.Thread(target=work, args=(p, 6)) for p in (failing, clean, failing, clean)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(outcomes, key=str) == sorted([(3, True)] * 12 + [("clean", False)] * 12, key=str)
