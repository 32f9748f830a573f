"""A short run of the hostile-request stress script (`make stress` runs the long one)."""

import os
import subprocess
import sys
from pathlib import Path

from conftest import CHILD_GUARD

SCRIPT = Path(__file__).resolve().parents[1] / "stress" / "stress_requests.py"


def test_a_short_stress_run_ends_without_a_signal_or_a_damaged_heap():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run(
        [sys.executable, str(SCRIPT), "--seeds", "11", "--requests", "150", "--limit", "600"],
        env=env, capture_output=True, text=True, timeout=CHILD_GUARD)
    assert result.returncode == 0, result.stdout + result.stderr
