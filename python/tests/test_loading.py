"""Finding the library: QUELNIX_LIBRARY first, then the loader's path."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quelnix

PACKAGE_ROOT = str(Path(quelnix.__file__).resolve().parents[1])
HEADER = Path(__file__).resolve().parents[2] / "include" / "quelnix.h"


def import_in_child(env_changes, code="import quelnix._library as l; print(l.lib._name)"):
    env = {k: v for k, v in os.environ.items() if k not in ("QUELNIX_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = PACKAGE_ROOT
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("value, text", [
    ("/nonexistent/libtalvoren-quelnix.so", r"QUELNIX_LIBRARY.*/nonexistent/libtalvoren-quelnix\.so"),
    ("libm.so.6", "has no quelnix_.*not a compatible Quelnix library"),
])
def test_bad_override_is_a_clear_import_error(value, text):
    result = import_in_child({"QUELNIX_LIBRARY": value})
    assert result.returncode != 0
    assert "ImportError" in result.stderr and re.search(text, result.stderr), result.stderr


@pytest.mark.skipif("QUELNIX_LIBRARY" not in os.environ, reason="runs against a build tree")
def test_library_found_on_the_loader_path():
    build_dir = str(Path(os.environ["QUELNIX_LIBRARY"]).resolve().parent)
    result = import_in_child({"LD_LIBRARY_PATH": build_dir},
                             "import quelnix, numpy as np; "
                             "print(quelnix.denoise(np.zeros(100, np.float32), 48000).shape)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(100,)"


@pytest.mark.skipif(not HEADER.exists(), reason="header not in this tree")
def test_versions_match_the_header():
    text = HEADER.read_text()
    version = ".".join(re.search(rf"#define QUELNIX_VERSION_{part} (\d+)", text).group(1)
                       for part in ("MAJOR", "MINOR", "PATCH"))
    assert quelnix.__version__ == version
    assert quelnix.library_version() == version
