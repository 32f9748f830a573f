"""The set-up script's apt source of the backports suite follows the machine's own mirror."""

import os
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "backports_source.sh"


def run_with_apt_targets(tmp_path, targets: str) -> subprocess.CompletedProcess:
    # A stand-in for apt-get that answers `indextargets` with the given lines.
    stub = tmp_path / "apt-get"
    stub.write_text(f"#!/bin/sh\ncat <<'END'\n{targets}\nEND\n")
    stub.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    return subprocess.run(["bash", str(SCRIPT), "bookworm"], env=env, capture_output=True,
                          text=True)


@pytest.mark.parametrize(
    "targets, line",
    [
        ("bookworm-security http://mirror.example/debian-security/\n"
         "bookworm http://mirror.example/debian/\n"
         "bookworm-updates http://mirror.example/debian/",
         "deb http://mirror.example/debian bookworm-backports main"),
        ("bookworm https://proxy.internal:3142/deb",
         "deb https://proxy.internal:3142/deb bookworm-backports main"),
    ],
)
def test_backports_source_uses_the_configured_mirror(tmp_path, targets, line):
    result = run_with_apt_targets(tmp_path, targets)
    assert result.returncode == 0
    assert result.stdout.strip() == line


def test_backports_source_fails_without_a_source_of_the_release(tmp_path):
    result = run_with_apt_targets(tmp_path, "trixie http://mirror.example/debian/")
    assert result.returncode != 0
    assert result.stdout == ""
