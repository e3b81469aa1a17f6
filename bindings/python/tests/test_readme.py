"""The package README's first example runs as written: a new user's first
program, in a fresh interpreter, with the kelmcrypt tool on PATH and
nothing but a temporary directory of its own."""

import os
import re
import shutil

import pytest

from conftest import run_python

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


@pytest.mark.skipif(shutil.which("kelmcrypt") is None,
                    reason="the kelmcrypt tool is not on PATH: the README's example, which runs it, is not tried")
def test_the_first_example_runs_as_written(tmp_path):
    with open(README, encoding="utf-8") as f:
        example = re.search(r"^```python\n(.*?)^```$", f.read(), re.M | re.S).group(1)
    assert "set_base_path" in example and "KELMCRYPT_BINDING_FILE" in example
    # The example's own settings only: none of the test session's.
    environment = {name: "" for name in os.environ if name.startswith("KELMCRYPT_") and name != "KELMCRYPT_LIBRARY"}
    result = run_python(example, TMPDIR=str(tmp_path), **environment)
    # What init reports, then the example's two lines.
    assert result.returncode == 0 and result.stdout.endswith("\nhello\nhello\n"), result.stderr
    # It worked in its throwaway directory, and its binding is the one it named.
    (playground,) = tmp_path.iterdir()
    assert sorted(os.listdir(playground)) == ["agent", "machine"]
    assert os.listdir(playground / "machine") == ["binding"]
