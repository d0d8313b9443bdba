"""Running commands in rounds through the measuring helper, and what the rounds' samples give:
ratios of per-round figures and the least a machine can take."""

import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass, field


@dataclass
class Sample:
    wall_ms: float
    rss_mib: float
    minor_faults: int
    user_ms: float
    system_ms: float


@dataclass
class Command:
    label: str
    short: str
    argv: list
    # A command run untimed right before this one in every round, warm-up included.
    before: list = None
    samples: list = field(default_factory=list)

    def median(self, attribute):
        return statistics.median(getattr(s, attribute) for s in self.samples)


def spec_line(argv):
    # The helper starts programs by path, as a shell would after its search.
    return "\t".join([shutil.which(str(argv[0])), *map(str, argv[1:])]) + "\n"


def measure(tools, scratch, commands, warmup, rounds):
    """Runs the commands in rounds through the measuring helper; fills each one's samples."""
    spec = scratch / "spec.tsv"
    spec.write_text("".join(("untimed\t" + spec_line(c.before) if c.before else "")
                            + spec_line(c.argv) for c in commands))
    log = scratch / "commands.log"
    result = subprocess.run([str(tools.measure), str(warmup), str(rounds), str(log), str(spec)],
                            stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        tail = log.read_text(errors="replace")[-2000:] if log.exists() else ""
        sys.exit(f"bench/run: a measured command failed; its standard error ends with:\n{tail}")
    for line in result.stdout.splitlines():
        _, index, wall_us, rss_kib, faults, user_us, system_us = map(int, line.split("\t"))
        commands[index].samples.append(Sample(wall_us / 1000, rss_kib / 1024, faults,
                                              user_us / 1000, system_us / 1000))


def ratio(a, b):
    """Median of the per-round ratios a/b, which cancels drifts slower than a round."""
    return statistics.median(x.wall_ms / y.wall_ms for x, y in zip(a.samples, b.samples))


def cpu_ratio(a, b):
    """Median of the per-round ratios of CPU time (user + system), which waiting for a
    busy processor does not inflate."""
    return statistics.median((x.user_ms + x.system_ms) / (y.user_ms + y.system_ms)
                             for x, y in zip(a.samples, b.samples))



def bound_samples(decode, write, count):
    """Per round, the least a cycle can take on `count` cores: decoding one frame is sequential,
    writing and removing the tree can be spread over the cores."""
    return [max(d.wall_ms, (d.wall_ms + w.wall_ms) / count)
            for d, w in zip(decode.samples, write.samples)]


def per_core_bound_samples(largest_frame_decode, decode, write, count):
    """Per round, the least a cycle can take on `count` cores when each frame decodes on a core
    of its own: the largest frame's decoding, or all the work shared out."""
    return [max(f.wall_ms, (d.wall_ms + w.wall_ms) / count)
            for f, d, w in zip(largest_frame_decode.samples, decode.samples, write.samples)]


def bound_ratio(launcher, bounds):
    return statistics.median(x.wall_ms / b for x, b in zip(launcher.samples, bounds))



def check_no_leftovers(tmp):
    left = list(tmp.iterdir())
    if left:
        sys.exit(f"bench/run: {len(left)} entries were left in {tmp}: {left[:3]}")
