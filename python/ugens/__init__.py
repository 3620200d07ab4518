"""Render patches of unit generators from Python, with numpy arrays in and out.

    import ugens
    out = ugens.render("examples/power.json", blocks=100)
    out["toneMeter"]      # float32 array, one value per sample

The same engine as ``ugen-render``: for the same patch the arrays hold
exactly the values of its CSV. Errors in a patch raise :class:`PatchError`
with the renderer's one-line message (``units[3].inputs[1]: ...``); a
plug-in that cannot be loaded raises :class:`PluginError`. A render during
which units reported errors (lines starting "ERROR:", such as a feature file
that could not be written) raises :class:`RenderError`, which still carries
the rendered arrays.
"""

import json
import math
import numbers
import os

import numpy as np

from . import _ugens

Error = _ugens.Error
PatchError = _ugens.PatchError
PluginError = _ugens.PluginError

__all__ = ["render", "read_sound", "describe", "libraries", "Error", "PatchError", "PluginError", "RenderError",
           "PatchWarning"]


class RenderError(Error):
    """Units reported errors during a render that otherwise ran to its end
    (``ugen-render`` exits with status 1 then): a file a unit writes may be
    incomplete.

    reports: how many "ERROR:" messages the units of this render printed.
    first: the first of them (its first line).
    result: what render() would have returned: the arrays, or (arrays,
        text) with capture_output.
    """

    def __init__(self, reports, first, result):
        plural = "" if reports == 1 else "s"
        quoted = f"; the first: {first}" if first else ""
        super().__init__(f"{reports} error report{plural} from units: a file a unit writes may be incomplete{quoted}")
        self.reports, self.first, self.result = reports, first, result


class PatchWarning(UserWarning):
    """A surprising but accepted patch entry (the renderer's "warning:" lines)."""


def _plugin_dir(plugins):
    if plugins is None:
        return os.environ.get("UGEN_PLUGINS") or _ugens.default_plugin_dir()
    return os.fspath(plugins)


def _whole(name, value, low):
    """A whole number argument: an int (or a float holding one), at least `low`."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a whole number, got {type(value).__name__}")
    if isinstance(value, numbers.Integral):
        whole = int(value)
    elif not math.isfinite(value) or value != math.floor(value):
        raise ValueError(f"{name}: expected a whole number, got {value!r}")
    else:
        whole = int(value)
    if whole < low:
        raise ValueError(f"{name}: must be at least {low}, got {whole}")
    return whole


def _positive(name, value):
    """A finite number argument greater than zero (zero allowed for a duration)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value) or value < 0 or (value == 0 and name != "duration"):
        raise ValueError(f"{name}: expected a finite number above 0, got {value!r}")
    return value


def _patch_source(patch):
    """(JSON text, path, directory for relative files) of a dict or a path."""
    if isinstance(patch, dict):
        try:
            text = json.dumps(patch, allow_nan=False)
        except (TypeError, ValueError) as e:
            raise type(e)(f"patch: cannot be written as JSON: {e}") from None
        return text, "", os.getcwd()
    if isinstance(patch, (str, bytes, os.PathLike)):
        path = os.fsdecode(patch)
        if not path:
            raise ValueError("patch: empty path")
        return "", path, os.path.dirname(os.path.abspath(path))
    raise TypeError(f"patch: expected a dict or a path, got {type(patch).__name__}")


def _input_array(name, value):
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"inputs[{name!r}]: expected real numbers (float or integer), got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"inputs[{name!r}]: expected a 1-D array, got {array.ndim} dimensions {array.shape}")
    # float32 samples become doubles exactly, as a sound file's do.
    return np.ascontiguousarray(array, dtype=np.float64)


def _split_inputs(inputs):
    """The `inputs` mapping as (arrays, files), each by signal unit name."""
    arrays, files = {}, {}
    if inputs is None:
        return arrays, files
    if not hasattr(inputs, "items"):
        raise TypeError(f"inputs: expected a dict from signal unit names, got {type(inputs).__name__}")
    for name, value in inputs.items():
        if not isinstance(name, str):
            raise TypeError(f"inputs: unit names are strings, got {type(name).__name__}")
        if isinstance(value, (str, bytes, os.PathLike)):
            files[name] = os.path.abspath(os.fsdecode(value))
        else:
            arrays[name] = _input_array(name, value)
    return arrays, files


_OPTION_NAMES = {"--blocks": "blocks", "--sample-rate": "sample_rate", "--block-size": "block_size"}


def render(patch, *, inputs=None, blocks=None, duration=None, sample_rate=None, block_size=None, threads=None,
           plugins=None, capture_output=False):
    """Renders a patch and returns {recorded output name: float32 array}.

    patch: a dict (as the JSON file holds it) or the path of a patch file.
    inputs: {signal unit name: 1-D array or sound-file path}; the unit plays
        it instead of its own data (a file's first channel, as ``-i`` does).
    blocks / duration: the run's length in blocks or in seconds (rounded up
        to whole blocks); sample_rate and block_size replace the patch's.
    threads: threads that run the graphs of a patch of several graphs (as
        ``--threads``; default: the machine's cores, at most the widest
        step); the arrays are the same for any number.
    plugins: the plug-in directory (default: the build's, or $UGEN_PLUGINS).
    capture_output: when true, returns (arrays, text) with the text the
        units printed instead of letting it go to standard output.

    Raises RenderError (with the result on it) when units of this render
    reported errors; other threads' renders do not count.

    Control-rate outputs are held over their block, as in the CSV. The
    render releases the interpreter lock, so threads can render at once.
    """
    text, path, patch_dir = _patch_source(patch)
    blocks = _whole("blocks", blocks, 0)
    block_size = _whole("block_size", block_size, 1)
    sample_rate = _positive("sample_rate", sample_rate)
    duration = _positive("duration", duration)
    if blocks is not None and duration is not None:
        raise ValueError("give either blocks or duration, not both")
    threads = _whole("threads", threads, 1)
    arrays, files = _split_inputs(inputs)
    try:
        labels, values, warnings_, captured, _rate, reports, first = _ugens.render(
            text, path, patch_dir, _plugin_dir(plugins), blocks, duration, sample_rate, block_size, arrays, files,
            bool(capture_output), threads)
    except PatchError as e:
        message = str(e)
        for option, name in _OPTION_NAMES.items():
            if message.startswith(option + ":"):
                raise ValueError(name + message[len(option):]) from None
        raise
    if warnings_:
        import warnings
        for w in warnings_:
            warnings.warn(w, PatchWarning, stacklevel=2)
    result = dict(zip(labels, values))
    if capture_output:
        result = result, captured.decode("utf-8", errors="replace")
    if reports:
        raise RenderError(reports, first.decode("utf-8", errors="replace"), result)
    return result


def read_sound(path):
    """Reads a sound file whole: (float32 array of frames x channels, sample rate).
    The samples are those a ``signal`` unit plays from the file; a file that
    cannot be read raises PatchError naming it and the reason."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path: expected a file path, got {type(path).__name__}")
    return _ugens.read_sound(os.fsdecode(path))


def describe(name=None, *, plugins=None):
    """Unit descriptions as Python data.

    Without a name: {type name: description} of every described type. With
    a type's name: its description (a dict of summary, rates, inputs,
    params, outputs, commands, messages, notes, example). With a library's
    name: {type name: description} of that library's types.
    """
    units = _ugens.describe_all(_plugin_dir(plugins))
    if name is None:
        return {u["name"]: u for u in units}
    if not isinstance(name, str):
        raise TypeError(f"name: expected a string, got {type(name).__name__}")
    for u in units:
        if u["name"] == name:
            return u
    library = {u["name"]: u for u in units if u["library"] == name}
    if library:
        return library
    near = _ugens.closest_names(name, _ugens.known_names(_plugin_dir(plugins)))
    hint = "; did you mean " + " or ".join(near) + "?" if near else ""
    raise LookupError(f'no library or unit type named "{name}"{hint}')


def libraries(*, plugins=None):
    """The loaded plug-in libraries, as ``ugen-render --list`` shows them:
    [{file, path, api_version, server_type, types: [{name, record_size,
    destructor, flags}]}]."""
    return _ugens.libraries(_plugin_dir(plugins))
