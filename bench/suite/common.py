"""What every part of the suite shares: the repository's places, the set-up commands' runner
and the output."""

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
BENCH = REPO / "bench"
SYSTEM_LIBRARIES = Path("/usr/lib/x86_64-linux-gnu")
PYTHON = Path("/usr/bin/python3.11")
PYTHON_LIBRARY = Path("/usr/lib/python3.11")
WARNINGS = "-Wall -Wextra -Wshadow -Wformat=2 -Wcast-qual -Wvla -Werror".split()
MB = 1_000_000
MIB = 1 << 20


def say(text=""):
    print(text, flush=True)


def run(command, **kwargs):
    """Runs a set-up command, failing the suite with its output when it fails."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"bench/run: {' '.join(map(str, command))} failed:\n{result.stdout}")
    return result.stdout


def cores():
    return len(os.sched_getaffinity(0))
