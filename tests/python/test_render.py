"""ugens.render against ugen-render, inputs, errors and bad arguments."""

import json
import math
import os
import subprocess
import warnings

import numpy as np
import pytest
import ugens

from conftest import EXAMPLES, RENDERER, assert_same_bits, render_csv

# Example patches (short runs): audio and control outputs, demand units,
# noise, the host fft and spectral analysis, commands and buffers.
EXAMPLE_RUNS = [
    ("demo.json", 40), ("power.json", 60), ("neural.json", 40), ("shiftreg.json", 200),
    ("onsetslope.json", 100), ("pitchclass.json", 80), ("roughness.json", 80), ("sparse.json", 40),
    ("host-units.json", 90), ("switching.json", 60), ("gatedstats.json", 60), ("cochlea.json", 30),
    ("accumulate.json", 100), ("windowsum.json", 40),
]


@pytest.mark.parametrize("name,blocks", EXAMPLE_RUNS)
def test_arrays_equal_the_renderers_csv(tmp_path, name, blocks):
    path = os.path.join(EXAMPLES, name)
    expected = render_csv(tmp_path, path, "--blocks", str(blocks))
    actual = ugens.render(path, blocks=blocks)
    assert list(actual) == list(expected)
    for label in expected:
        assert_same_bits(actual[label], expected[label])


def test_dict_patch_and_overrides_match_the_renderer(tmp_path, sine_patch):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(sine_patch))
    expected = render_csv(tmp_path, path, "--sample-rate", "11025", "--block-size", "32", "--blocks", "7")
    actual = ugens.render(sine_patch, sample_rate=11025, block_size=32, blocks=7)
    for label in expected:
        assert_same_bits(actual[label], expected[label])
    assert len(actual["tone"]) == 7 * 32


def test_duration_rounds_up_to_whole_blocks(sine_patch):
    # 0.01 s at 8 kHz is 80 samples: five blocks of 16, then six for one more sample.
    assert len(ugens.render(sine_patch, duration=0.01)["tone"]) == 80
    assert len(ugens.render(sine_patch, duration=81 / 8000)["tone"]) == 96
    assert len(ugens.render(sine_patch, duration=0)["tone"]) == 0


def test_input_array_replaces_the_signal_data(tmp_path, sine_patch):
    ramp = np.linspace(-1, 1, 320, dtype=np.float32)
    out = ugens.render(sine_patch, inputs={"src": ramp})
    assert_same_bits(out["src"], ramp)
    # Float64 and integer arrays are read as their values; a short array ends in zeros.
    out = ugens.render(sine_patch, inputs={"src": np.arange(10)})
    np.testing.assert_array_equal(out["src"][:10], np.arange(10, dtype=np.float32))
    assert not out["src"][10:].any()
    # The same data written into the patch gives the same result as the array.
    sine_patch["units"][0]["params"]["data"] = [float(v) for v in ramp]
    path = tmp_path / "p.json"
    path.write_text(json.dumps(sine_patch))
    expected = render_csv(tmp_path, path)
    assert_same_bits(ugens.render(sine_patch, inputs={"src": ramp})["level"], expected["level"])


def test_input_sound_file_plays_its_first_channel(tmp_path, sine_patch):
    # A float WAV made by the renderer itself: the file's samples come back exactly.
    wav = tmp_path / "tone.wav"
    tone_patch = {"sampleRate": 8000, "blockSize": 16, "blocks": 20,
                  "units": [{"name": "t", "type": "sine", "params": {"freq": 300, "amp": 0.25}}], "record": ["t"]}
    (tmp_path / "tone.json").write_text(json.dumps(tone_patch))
    render_csv(tmp_path, tmp_path / "tone.json", "-o", str(wav))
    tone = ugens.render(tone_patch)["t"]
    out = ugens.render(sine_patch, inputs={"src": wav})
    np.testing.assert_array_equal(out["src"], tone)
    samples, rate = ugens.read_sound(wav)
    assert rate == 8000 and samples.shape == (320, 1)
    np.testing.assert_array_equal(samples[:, 0], tone)
    with pytest.raises(ugens.PatchError, match="missing.wav"):
        ugens.read_sound(tmp_path / "missing.wav")
    with pytest.raises(ugens.PatchError, match=r'^inputs\["src"\]\.params\.file: .*missing\.wav'):
        ugens.render(sine_patch, inputs={"src": str(tmp_path / "missing.wav")})


@pytest.mark.parametrize("patch,message", [
    ({"units": []}, r"^units: the patch has no units$"),
    ({"units": [{"type": "Nope"}]}, r'^units\[0\]\.type: unknown unit type "Nope"'),
    ({"units": [{"name": "a", "type": "sine"}, {"type": "RMS", "inputs": ["osc", 1]}]},
     r'^units\[1\]\.inputs\[0\]: no unit named "osc"'),
    ({"units": [{"type": "sine"}], "blocks": -1}, r"^blocks: "),
])
def test_bad_patches_raise_patch_error_with_the_place(patch, message):
    with pytest.raises(ugens.PatchError, match=message):
        ugens.render(patch)


def test_patch_file_errors_name_the_file(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"units": [')
    with pytest.raises(ugens.PatchError, match="bad.json"):
        ugens.render(bad)
    with pytest.raises(ugens.PatchError, match="absent.json"):
        ugens.render(tmp_path / "absent.json")


@pytest.mark.parametrize("inputs,error,message", [
    ({"nobody": [1.0]}, ugens.PatchError, r'^inputs\["nobody"\]: no unit named "nobody"$'),
    ({"tone": [1.0]}, ugens.PatchError, r'unit "tone" is a sine, not a signal'),
    ({"src": np.zeros((2, 3))}, ValueError, r"1-D array, got 2 dimensions"),
    ({"src": np.array(["a", "b"])}, TypeError, r"dtype <U1"),
    ({"src": np.zeros(3, dtype=complex)}, TypeError, r"dtype complex128"),
    ({"src": [[1.0], [2.0]]}, ValueError, r"1-D array"),
    ({1: [1.0]}, TypeError, r"unit names are strings"),
    ([1.0], TypeError, r"expected a dict"),
])
def test_bad_inputs(sine_patch, inputs, error, message):
    with pytest.raises(error, match=message):
        ugens.render(sine_patch, inputs=inputs)


def test_graphs_on_several_threads_equal_the_renderer(tmp_path):
    path = os.path.join(EXAMPLES, "parallel.json")
    expected = render_csv(tmp_path, path, "--blocks", "50", "--threads", "1")
    for threads in (1, 2, 4):
        actual = ugens.render(path, blocks=50, threads=threads)
        assert list(actual) == list(expected)
        for label in expected:
            assert_same_bits(actual[label], expected[label])
    # Inputs name a graph's signal unit as "graph/unit".
    patch = {"blockSize": 8, "blocks": 2,
             "graphs": [{"name": "a", "units": [{"name": "src", "type": "signal", "params": {"data": [0.0]}}]}],
             "record": ["a/src"]}
    ramp = np.arange(16, dtype=np.float32)
    assert_same_bits(ugens.render(patch, inputs={"a/src": ramp})["a/src"], ramp)
    with pytest.raises(ugens.PatchError, match=r'^inputs\["src"\]: no unit named "src"'):
        ugens.render(patch, inputs={"src": ramp})


@pytest.mark.parametrize("kwargs,error,message", [
    ({"blocks": math.nan}, ValueError, r"^blocks: expected a whole number, got nan"),
    ({"blocks": 2.5}, ValueError, r"^blocks: expected a whole number"),
    ({"blocks": -3}, ValueError, r"^blocks: must be at least 0"),
    ({"blocks": "10"}, TypeError, r"^blocks: expected a whole number, got str"),
    ({"blocks": True}, TypeError, r"^blocks: "),
    ({"block_size": 0}, ValueError, r"^block_size: must be at least 1"),
    ({"block_size": 1 << 30}, ValueError, r"^block_size: must be from 1 to 1048576"),
    ({"sample_rate": math.inf}, ValueError, r"^sample_rate: expected a finite number"),
    ({"sample_rate": 1e12}, ValueError, r"^sample_rate: must be a number of Hz"),
    ({"duration": -1.0}, ValueError, r"^duration: "),
    ({"duration": 1.0, "blocks": 3}, ValueError, r"either blocks or duration"),
    ({"blocks": 1 << 40}, ValueError, r"more than half of this machine's memory"),
    ({"threads": 0}, ValueError, r"^threads: must be at least 1"),
    ({"threads": 5000}, ValueError, r"^threads: must be from 1 to 1024"),
])
def test_bad_arguments(sine_patch, kwargs, error, message):
    with pytest.raises(error, match=message):
        ugens.render(sine_patch, **kwargs)


def test_bad_patch_values():
    with pytest.raises(TypeError, match="^patch: expected a dict or a path"):
        ugens.render(42)
    with pytest.raises(ValueError, match="^patch: cannot be written as JSON"):
        ugens.render({"units": [{"type": "sine", "params": {"freq": math.nan}}]})
    with pytest.raises(TypeError, match="^patch: cannot be written as JSON"):
        ugens.render({"units": [{"type": "signal", "params": {"data": np.zeros(3)}}]})


def test_missing_plugin_directory_raises_plugin_error(tmp_path, sine_patch):
    with pytest.raises(ugens.PluginError, match="plug-in directory not found"):
        ugens.render(sine_patch, plugins=tmp_path / "none")
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "junk.so").write_text("not a library")
    with pytest.raises(ugens.PluginError, match="junk.so"):
        ugens.render(sine_patch, plugins=broken)


def test_warnings_become_python_warnings(sine_patch):
    sine_patch["surprise"] = 1
    with pytest.warns(ugens.PatchWarning, match="surprise"):
        ugens.render(sine_patch)


def test_capture_output_returns_what_units_print(tmp_path, capfd):
    path = os.path.join(EXAMPLES, "textmeter.json")
    out, text = ugens.render(path, blocks=200, capture_output=True)
    assert capfd.readouterr().out == ""
    lines = text.splitlines()
    assert lines[0] == "TextVU: string length 4"
    assert len(lines) == 4 and all(line.startswith("tone: XXX") for line in lines[1:])
    # Without capturing, the same text goes to standard output.
    ugens.render(path, blocks=200)
    assert capfd.readouterr().out == text
    assert list(out) == ["meter"]


def test_describe_and_libraries():
    everything = ugens.describe()
    assert {"RMS", "Chromagram", "AttackSlope", "sine"} <= set(everything)
    rms = ugens.describe("RMS")
    assert rms["library"] == "power" and [i["name"] for i in rms["inputs"]][:2] == ["in", "freq"]
    assert set(ugens.describe("power")) == {"RMS"} | set(ugens.describe("power"))
    with pytest.raises(LookupError, match='no library or unit type named "RMX"; did you mean RMS'):
        ugens.describe("RMX")
    libs = {lib["file"]: lib for lib in ugens.libraries()}
    assert "power.so" in libs and any(t["name"] == "RMS" for t in libs["power.so"]["types"])
    assert all(lib["api_version"] > 0 for lib in libs.values())


def feature_log_patch(*paths):
    """The feature-log example writing to each path in turn (one createfile each, 20 blocks apart)."""
    with open(os.path.join(EXAMPLES, "featurelog.json")) as f:
        patch = json.load(f)
    patch["blocks"] = 60
    patch["commands"] = [{"block": 20 * i, "unit": "log", "name": "createfile", "args": [str(p)]}
                         for i, p in enumerate(paths)]
    return patch


def test_unit_error_reports_raise_render_error_with_the_result(tmp_path):
    good = ugens.render(feature_log_patch(tmp_path / "log.bin"))
    assert (tmp_path / "log.bin").stat().st_size > 8
    lost = [tmp_path / "missing" / "a.bin", tmp_path / "missing" / "b.bin"]
    patch = feature_log_patch(*lost)
    with pytest.raises(ugens.RenderError) as caught:
        ugens.render(patch, capture_output=True)
    e = caught.value
    assert isinstance(e, ugens.Error)
    assert e.reports == 2
    assert e.first == f'ERROR: FeatureSave: cannot open "{lost[0]}" for writing: No such file or directory'
    assert str(e).startswith("2 error reports from units: ") and str(e).endswith("; the first: " + e.first)
    # Nothing is lost: the arrays and the printed text are on the exception.
    arrays, text = e.result
    assert text.count("ERROR: FeatureSave: cannot open") == 2
    assert_same_bits(arrays["meter"], good["meter"])
    # The renderer ends the same patch with exit status 1.
    path = tmp_path / "p.json"
    path.write_text(json.dumps(patch))
    run = subprocess.run([RENDERER, str(path), "-o", str(tmp_path / "out.csv")], capture_output=True, text=True)
    assert run.returncode == 1 and "2 error reports from units" in run.stderr


def test_error_reports_in_a_patch_of_graphs(tmp_path):
    patch = feature_log_patch(tmp_path / "missing" / "a.bin")
    patch["graphs"] = [{"name": "g", "units": patch.pop("units")},
                       {"name": "h", "units": [{"name": "t", "type": "sine"}]}]
    patch["record"] = ["g/meter", "h/t"]
    for c in patch["commands"]:
        c["unit"] = "g/log"
    for threads in (1, 2):
        with pytest.raises(ugens.RenderError, match=r"^1 error report from units: .*cannot open") as caught:
            ugens.render(patch, threads=threads)
        assert set(caught.value.result) == {"g/meter", "h/t"}
