"""What the suite prints: tables of commands and ratios, the machine, the launcher's facts and
the targets."""

import os
import platform
import statistics
import struct
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from .common import MB, REPO, cores, run, say
from .measurements import cpu_ratio, ratio


def print_commands(commands):
    say(f"  {'command':<38}{'median ms':>10}{'min':>9}{'max':>9}{'user':>8}{'sys':>8}"
        f"{'RSS MiB':>9}{'minflt':>8}")
    for c in commands:
        walls = [s.wall_ms for s in c.samples]
        say(f"  {c.label:<38}{statistics.median(walls):>10.1f}{min(walls):>9.1f}"
            f"{max(walls):>9.1f}{c.median('user_ms'):>8.1f}{c.median('system_ms'):>8.1f}"
            f"{c.median('rss_mib'):>9.1f}{c.median('minor_faults'):>8.0f}")


def print_ratios(pairs):
    say(f"  {'ratio':<38}{'wall: median of per-round':>26}{'of medians':>12}{'CPU time':>10}")
    for a, b in pairs:
        say(f"  {a.short + ' / ' + b.short:<38}{ratio(a, b):>26.3f}"
            f"{a.median('wall_ms') / b.median('wall_ms'):>12.3f}{cpu_ratio(a, b):>10.3f}")


def describe(tree, packed=None):
    text = (f"{tree.files} files, {tree.directories} directories, {tree.links} links, "
            f"{tree.bytes / MB:.1f} MB")
    if packed is not None:
        frame = packed.frame.stat().st_size
        text += f"; frame {frame / MB:.2f} MB ({tree.bytes / frame:.2f}:1)"
    return text



@dataclass
class Target:
    """A measured value and its upper limit; no limit marks a figure shown for information."""
    name: str
    value: float
    limit: float = None
    shown: str = None

    def measured(self):
        return self.shown if self.shown is not None else f"{self.value:.3f}"

    def result(self):
        if self.limit is None:
            return "info"
        return "PASS" if self.value <= self.limit else "FAIL"



def interpreter(path):
    """The program interpreter an ELF executable names, or None for a static one."""
    data = path.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        sys.exit(f"bench/run: {path} is no 64-bit ELF file")
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for index in range(phnum):
        kind, = struct.unpack_from("<I", data, phoff + index * phentsize)
        if kind == 3:  # PT_INTERP
            offset, = struct.unpack_from("<Q", data, phoff + index * phentsize + 8)
            return data[offset:data.index(b"\0", offset)].decode()
    return None


def launcher_facts(tools, scratch):
    stripped = scratch / "launcher.stripped"
    run(["strip", "-o", str(stripped), str(tools.launcher)])
    size = stripped.stat().st_size
    loader = interpreter(tools.launcher)
    say(f"\nlauncher: {tools.launcher}\n  stripped size {size:,} B ({size / 1024:.1f} KiB); "
        + ("static" if loader is None else f"dynamic, loaded by {loader}"))
    return [Target("launcher stripped size, bytes", size, 300_000, f"{size:,}"),
            Target("launcher static (no program interpreter)", 0 if loader is None else 1, 0,
                   "yes" if loader is None else "no")]


def print_targets(targets):
    say("\ntargets (ratios: medians of per-round ratios in this run; never a timed test)")
    say(f"  {'target':<48}{'measured':>12}{'limit':>10}  result")
    for t in targets:
        limit = "" if t.limit is None else f"<= {t.limit:g}"
        say(f"  {t.name:<48}{t.measured():>12}{limit:>10}  {t.result()}")
    failed = sum(1 for t in targets if t.result() == "FAIL")
    passed = sum(1 for t in targets if t.result() == "PASS")
    say(f"  {passed} PASS, {failed} FAIL")



def git_output(*arguments):
    return subprocess.run(["git", "-C", str(REPO), *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout.strip()


def machine_notes(scratch):
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "unknown")
    fs_type = run(["stat", "-f", "-c", "%T", str(scratch)]).strip()
    mount = run(["findmnt", "-n", "-o", "SOURCE,FSTYPE,OPTIONS", "-T", str(scratch)]).split()
    thp = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    changed = git_output("status", "--porcelain", "--", "src")
    say(f"machine: {cpu}, {os.cpu_count()} cores, kernel {platform.release()}")
    say(f"scratch: {scratch}; TMPDIR of every command: {scratch / 'tmp'}")
    say(f"file system of TMPDIR: {fs_type} (stat -f); mounted from {mount[0]} as {mount[1]}, "
        f"options {mount[2] if len(mount) > 2 else '-'}")
    say(f"cores for the bound: {cores()}")
    say(f"transparent huge pages: {thp.read_text().strip() if thp.exists() else 'n/a'}; "
        f"{run(['zstd', '--version']).strip()}")
    say(f"source: commit {git_output('rev-parse', '--short', 'HEAD') or '?'}"
        f"{' with uncommitted changes in src/' if changed else ''}")


def load_note(when):
    say(f"load average {when}: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
