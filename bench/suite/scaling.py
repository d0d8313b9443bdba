"""The scaling table: the first start on 1, 2, 4, 8 ... of the cores the run may use, each pinned
with taskset, against what the machine allows on as many cores: the stream's decoding shared out
over them, and the write limit of as many threads writing whole files. See bench/README.md."""

import os
import statistics
import subprocess
from dataclasses import dataclass

from .cases import Tree, count_tree, frame_sizes, prepare_packed, write_file
from .common import say
from .measurements import Command, check_no_leftovers, measure
from .report import Target, describe

# The cycle against the machine's allowance on the same cores.
CYCLE_LIMIT = 1.25
# Peak RSS of a first start, MiB, on any number of cores.
RSS_LIMIT_MIB = 96
# Above two cores the peak RSS stays that of two; ru_maxrss moves by a few pages between runs.
RSS_GROWTH_LIMIT = 1.02
# The core counts the cycle's target is set for; the run's others are shown for information.
TARGET_COUNTS = (1, 2, 4, 8)
# The tiny program against the floor on this many cores or more, and on one core against the
# floor plus its frame's decoding, which one core must do before it can run the program.
TINY_SPREAD_FROM = 4
TINY_LIMIT = 1.25
TINY_ONE_CORE_LIMIT = 1.1


def usable_cpus():
    """The processors this run may use, in order."""
    return sorted(os.sched_getaffinity(0))


def core_counts(cpus, asked=None):
    """1, 2, 4, 8 ... up to the processors there are, and all of them; or the counts asked for
    that there are processors for."""
    if asked:
        return [c for c in asked if 1 <= c <= len(cpus)]
    counts = [1]
    while counts[-1] * 2 <= len(cpus):
        counts.append(counts[-1] * 2)
    if counts[-1] != len(cpus):
        counts.append(len(cpus))
    return counts


def pinned(cpus, count, argv):
    """argv pinned to the first `count` of the processors."""
    return ["taskset", "-c", ",".join(map(str, cpus[:count])), *argv]


@dataclass
class Row:
    """One core count's commands of a tree."""
    count: int
    cycle: Command
    write: Command = None
    floor: Command = None


def allowance_ratio(row, decode):
    """Median over the rounds of cycle / (decode-only / C + write limit with C threads)."""
    return statistics.median(c.wall_ms / (d.wall_ms / row.count + w.wall_ms)
                             for c, d, w in zip(row.cycle.samples, decode.samples,
                                                row.write.samples))


def python_behind_trivial(tools, python_tree):
    """CPython's tree with the trivial program as its first entry, so that a cycle is the
    launcher's own cost for that tree."""
    tree = Tree(python_tree.root, python_tree.root / "app", python_tree.tree)
    write_file(tree.program, tools.trivial.read_bytes(), 0o755)
    return count_tree(tree)


def median(command, attribute="wall_ms"):
    return command.median(attribute)


def cpu_ms(command):
    return median(command, "user_ms") + median(command, "system_ms")


def print_tree_table(rows, decode):
    say(f"  {'C':>3}{'cycle ms':>10}{'min':>8}{'max':>8}{'CPU ms':>9}{'RSS MiB':>9}"
        f"{'write lim':>11}{'decode/C':>10}{'allowance':>11}{'cycle/allow':>13}")
    for row in rows:
        walls = [s.wall_ms for s in row.cycle.samples]
        allowance = median(decode) / row.count + median(row.write)
        say(f"  {row.count:>3}{median(row.cycle):>10.1f}{min(walls):>8.1f}{max(walls):>8.1f}"
            f"{cpu_ms(row.cycle):>9.1f}{median(row.cycle, 'rss_mib'):>9.1f}"
            f"{median(row.write):>11.1f}{median(decode) / row.count:>10.1f}{allowance:>11.1f}"
            f"{allowance_ratio(row, decode):>13.3f}")
    say(f"  decode-only, one thread: median {median(decode):.1f} ms (min "
        f"{min(s.wall_ms for s in decode.samples):.1f}); cycle/allow is the median of the "
        f"per-round ratios cycle / (decode-only / C + write limit with C threads)")


def tree_targets(name, rows, decode):
    targets = []
    for row in rows:
        limit = CYCLE_LIMIT if row.count in TARGET_COUNTS else None
        targets.append(Target(f"{name}, C={row.count}: cycle / (decode/C + write limit)",
                              allowance_ratio(row, decode), limit))
    rss = {row.count: median(row.cycle, "rss_mib") for row in rows}
    most = max(rss, key=rss.get)
    targets.append(Target(f"{name}, peak RSS MiB, largest (C={most})", rss[most], RSS_LIMIT_MIB,
                          f"{rss[most]:.1f}"))
    above_two = [c for c in rss if c > 2]
    if 2 in rss and above_two:
        top = max(above_two, key=rss.get)
        growth = rss[top] / rss[2]
        targets.append(Target(f"{name}, peak RSS C={top} / C=2", growth, RSS_GROWTH_LIMIT))
    return targets


def measure_tree(tools, scratch, name, tree, packed, cpus, counts, rounds):
    """The cycle and the write limit on each core count, and the decoding on one core, in the
    same rounds."""
    frames = len(frame_sizes(packed.frame))
    say(f"\nscaling, {name}: {describe(tree, packed)}; {frames} frame{'s' * (frames != 1)}; "
        f"{rounds} counted rounds after 1 warm-up; cores {counts}")
    decode = Command("decode-only, one thread", "decode-only",
                     pinned(cpus, 1, [tools.decode_only, packed.frame]))
    rows = []
    for count in counts:
        rows.append(Row(count, Command(f"cycle on {count}", f"cycle {count}",
                                       pinned(cpus, count, [packed.run])),
                        write=Command(f"write limit, {count} threads", f"write {count}",
                                      pinned(cpus, count, [tools.write_threads, str(count),
                                                           packed.raw]))))
    commands = [decode] + [c for row in rows for c in (row.cycle, row.write)]
    measure(tools, scratch, commands, 1, rounds)
    check_no_leftovers(scratch / "tmp")
    print_tree_table(rows, decode)
    return tree_targets(name, rows, decode)


def tiny_one_core_ratio(row, decode, start):
    """cycle / (floor + decoding), the decoding without the helper's own start (its run on an
    empty frame), which the launcher does not pay twice."""
    return statistics.median(c.wall_ms / (f.wall_ms + max(0.0, d.wall_ms - s.wall_ms))
                             for c, f, d, s in zip(row.cycle.samples, row.floor.samples,
                                                   decode.samples, start.samples))


def empty_frame(scratch):
    """A zstd frame of no contents, for the decoding helper's own start."""
    path = scratch / "empty.zst"
    path.write_bytes(subprocess.run(["zstd", "-q", "-c"], input=b"", stdout=subprocess.PIPE,
                                    check=True).stdout)
    return path


def tiny_floor_ratio(row):
    return statistics.median(c.wall_ms / f.wall_ms
                             for c, f in zip(row.cycle.samples, row.floor.samples))


def measure_tiny(tools, scratch, tree, packed, cpus, counts, rounds):
    """The tiny program's cycle against the exec floor on each core count."""
    frames = len(frame_sizes(packed.frame))
    say(f"\nscaling, tiny: one static program of {tree.program.stat().st_size:,} B; frame "
        f"{packed.frame.stat().st_size:,} B in {frames} frame{'s' * (frames != 1)}; {rounds} "
        f"counted rounds after 10 warm-up; cores {counts}")
    decode = Command("decode-only, one thread", "decode-only",
                     pinned(cpus, 1, [tools.decode_only, packed.frame]))
    start = Command("decode-only of an empty frame", "helper start",
                    pinned(cpus, 1, [tools.decode_only, empty_frame(scratch)]))
    rows = [Row(count, Command(f"cycle on {count}", f"cycle {count}",
                               pinned(cpus, count, [packed.run])),
                floor=Command(f"floor on {count}", f"floor {count}",
                              pinned(cpus, count, [tools.floor, tree.program])))
            for count in counts]
    commands = [decode, start] + [c for r in rows for c in (r.cycle, r.floor)]
    measure(tools, scratch, commands, 10, rounds)
    check_no_leftovers(scratch / "tmp")
    say(f"  {'C':>3}{'cycle ms':>10}{'CPU ms':>9}{'RSS MiB':>9}{'floor ms':>10}{'cycle/floor':>13}"
        f"{'cycle/(floor+decode)':>22}")
    targets = []
    for row in rows:
        one_core = tiny_one_core_ratio(row, decode, start)
        say(f"  {row.count:>3}{median(row.cycle):>10.2f}{cpu_ms(row.cycle):>9.2f}"
            f"{median(row.cycle, 'rss_mib'):>9.1f}{median(row.floor):>10.2f}"
            f"{tiny_floor_ratio(row):>13.3f}{one_core:>22.3f}")
        if row.count == 1:
            targets.append(Target("tiny, C=1: cycle / (floor + decode-only)", one_core,
                                  TINY_ONE_CORE_LIMIT))
        limit = TINY_LIMIT if row.count >= TINY_SPREAD_FROM else None
        targets.append(Target(f"tiny, C={row.count}: cycle / floor", tiny_floor_ratio(row), limit))
    say(f"  decode-only of its frame, one thread: median {median(decode):.2f} ms, of which the "
        f"helper's start (an empty frame) {median(start):.2f} ms")
    return targets


def prepare_python_trivial(tools, cache, python_tree, scratch):
    tree = python_behind_trivial(tools, python_tree)
    # The trivial program in front of the python tree is a payload of a name of its own.
    return tree, prepare_packed(tools, cache, tree, scratch, "python_trivial", with_tar=False)


def measure_scaling(tools, cache, scratch, trees, rounds, tiny_rounds, asked_counts=None):
    """trees: (name, Tree) of the cases to scale, the tiny one among them or not."""
    cpus = usable_cpus()
    counts = core_counts(cpus, asked_counts)
    say(f"\nscaling table: {len(cpus)} processors usable ({','.join(map(str, cpus))}); core "
        f"counts {counts}, each command pinned with taskset -c to the first C of them")
    targets = []
    for name, tree in trees:
        if name == "tiny":
            packed = prepare_packed(tools, cache, tree, scratch, "tiny", with_tar=False)
            targets += measure_tiny(tools, scratch, tree, packed, cpus, counts, tiny_rounds)
            continue
        if name == "python":
            tree, packed = prepare_python_trivial(tools, cache, tree, scratch)
        else:
            packed = prepare_packed(tools, cache, tree, scratch, name, with_tar=False)
        targets += measure_tree(tools, scratch, name, tree, packed, cpus, counts, rounds)
    return targets
