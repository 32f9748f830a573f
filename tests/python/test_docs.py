"""Every Python block of the README and of the guide runs as written, so they cannot drift."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", ROOT / "docs" / "guide.md"]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks():
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{doc.name}:{line}")


def test_the_readme_links_the_guide():
    assert "docs/guide.md" in (ROOT / "README.md").read_text(encoding="utf-8")


@pytest.mark.parametrize("code", blocks())
def test_block_runs(code, tmp_path):
    # A fresh interpreter in an empty folder: a block may register stores and write files.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
