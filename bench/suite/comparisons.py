"""Each case's commands against the tools people would otherwise use and against the least the
machine can take, in rounds, with the targets they give."""

import shutil
import statistics
import sys

from .cases import (PYTHON_ARGUMENTS, cache_of, cached_tree, extract_frame, frame_sizes,
                    pack_command, tar_pack_command)
from .common import MIB, PYTHON, cores, say
from .measurements import (Command, bound_ratio, bound_samples, check_no_leftovers, measure,
                           per_core_bound_samples, ratio)
from .report import Target, describe, print_commands, print_ratios


def measure_pack(tools, cache, scratch, tree, rounds):
    say(f"\npack: the typical tree ({describe(tree)}); {rounds} counted rounds, no warm-up "
        f"(the inputs are in the page cache since they were generated)")
    packed_out, tar_out = scratch / "typical.packed", scratch / "typical.tar.zst"
    onefile = Command("onefile pack (defaults: -19, all cores)", "onefile pack",
                      pack_command(tools, tree, packed_out))
    tar = Command("tar | zstd -19 --long=27 -T0", "tar | zstd", tar_pack_command(tree, tar_out))
    measure(tools, scratch, [onefile, tar], 0, rounds)
    print_commands([onefile, tar])
    print_ratios([(onefile, tar)])
    cache.store_payload("typical", tree, packed_out, tools.onefile.parent / "launcher")
    cache.store_tar("typical", tree, tar_out)
    payload, _ = cache.paths("typical", tree)
    frame = len(extract_frame(payload, scratch / "typical.zst").read_bytes())
    whole, tar_size = packed_out.stat().st_size, tar_out.stat().st_size
    say(f"  sizes: onefile frame {frame:,} B (whole packed file {whole:,} B), "
        f"tar.zst {tar_size:,} B; frame / tar.zst {frame / tar_size:.4f}")
    return [Target("pack time, onefile / tar | zstd", ratio(onefile, tar), 1.0),
            Target("pack size, onefile frame / tar.zst", frame / tar_size, 1.02,
                   f"{frame / tar_size:.4f}")]


def measure_unpacking(tools, scratch, title, tree, packed, rounds):
    """The launcher's whole cycle against the least a machine with these cores can take
    (decoding alone, writing and removing alone) and against a script extractor; the codec's
    tool for orientation."""
    say(f"\n{title}: {describe(tree, packed)}; {rounds} counted rounds after 1 warm-up")
    out = scratch / "out"
    launcher = Command("launcher cycle", "launcher", [packed.run])
    zstd = Command("zstd -dc --long=27 >/dev/null", "zstd -dc",
                   ["zstd", "-dc", "--long=27", packed.frame])
    tar = Command("tar -I 'zstd --long=27' -xf; rm -rf", "tar + rm",
                  ["sh", "-c", f"mkdir '{out}' && tar -I 'zstd --long=27' -xf '{packed.tar}' "
                               f"-C '{out}' && rm -rf '{out}'"])
    one_frame = Command("zstd -dc of the tar.zst: one frame", "zstd -dc one frame",
                        ["zstd", "-dc", "--long=27", packed.tar])
    decode, largest = decode_commands(tools, packed)
    write = Command("write-only (write tree, remove it)", "write-only",
                    [tools.write_only, packed.raw])
    commands = [launcher, zstd, one_frame, tar, decode, largest, write]
    foreign = one_frame_run = None
    if packed.foreign is not None:
        foreign = Command("launcher cycle, piped frame", "launcher piped", [packed.foreign])
        commands.insert(1, foreign)
    if packed.one_frame is not None:
        one_frame_run = Command("launcher cycle, packed as one frame", "launcher one frame",
                                [packed.one_frame])
        commands.insert(1, one_frame_run)
    measure(tools, scratch, commands, 1, rounds)
    check_no_leftovers(scratch / "tmp")
    print_commands(commands)
    pairs = [(launcher, tar), (launcher, zstd), (decode, zstd), (write, launcher)]
    if foreign is not None:
        pairs.insert(0, (foreign, launcher))
    if one_frame_run is not None:
        pairs[1:1] = [(foreign, one_frame_run), (one_frame_run, launcher)]
    print_ratios(pairs)
    bounds = print_bounds([launcher], decode, largest, write)
    say(f"  this machine charged: decode-only {decode.median('wall_ms'):.1f} ms, write-only "
        f"{write.median('wall_ms'):.1f} ms (user {write.median('user_ms'):.1f}, system "
        f"{write.median('system_ms'):.1f})")
    return {"launcher": launcher, "zstd": zstd, "tar": tar, "foreign": foreign,
            "one_frame": one_frame_run,
            "rss": rss_target(launcher, one_frame, packed), "bound": bound_ratio(launcher, bounds)}


def rss_target(launcher, one_frame, packed):
    """The launcher's peak RSS against the codec's tool decoding the archive as one frame: at
    most 1.3 times that, plus a frame for each thread that decodes frames ahead."""
    reference = one_frame.median("rss_mib")
    sizes = frame_sizes(packed.frame)
    decoders = min(cores() - 1, 7) if len(sizes) > 1 and None not in sizes else 0
    allowance = decoders * max(sizes, key=lambda size: size or 0) / MIB if decoders else 0
    say(f"  peak RSS: launcher {launcher.median('rss_mib'):.1f} MiB, zstd -dc of one frame "
        f"{reference:.1f} MiB; {len(sizes)} frames, {decoders} decoding ahead: allowed "
        f"1.3 x {reference:.1f} + {allowance:.1f} MiB")
    return launcher.median("rss_mib") / reference, 1.3 + allowance / reference


def unpacking_targets(name, measured):
    targets = [Target(f"{name}, launcher cycle / bound", measured["bound"], 1.25),
               Target(f"{name}, launcher cycle / tar + rm",
                      ratio(measured["launcher"], measured["tar"]), 0.8),
               Target(f"{name}, launcher cycle / zstd -dc",
                      ratio(measured["launcher"], measured["zstd"]))]
    if measured["foreign"] is not None:
        # For information: a piped frame declares no size, so it decodes on one core only and
        # its bound is its decoding alone.
        targets.append(Target(f"{name}, piped frame / own frame",
                              ratio(measured["foreign"], measured["launcher"])))
    if measured["one_frame"] is not None:
        targets.append(Target(f"{name}, piped frame / own packed as one frame",
                              ratio(measured["foreign"], measured["one_frame"])))
    rss, limit = measured["rss"]
    targets.append(Target(f"{name}, peak RSS launcher / zstd -dc of one frame", rss, limit))
    return targets


def measure_typical(tools, scratch, tree, packed, rounds):
    measured = measure_unpacking(tools, scratch, "typical", tree, packed, rounds)
    return unpacking_targets("typical", measured)


def measure_many(tools, scratch, tree, packed, rounds):
    measured = measure_unpacking(tools, scratch, "many files", tree, packed, rounds)
    return unpacking_targets("many files", measured)


def heavy_commands(launcher, packed, label=""):
    """The cycle of `launcher` in front of the packed file's payload, on all cores and pinned
    to one."""
    suffix = f" ({label})" if label else ""
    short = f" {label}" if label else ""
    return (Command(f"launcher cycle, all cores{suffix}", f"all cores{short}", [packed]),
            Command(f"launcher cycle, one core{suffix}", f"one core{short}",
                    ["taskset", "-c", "0", packed]))


def decode_commands(tools, packed):
    """Decoding the whole stream, and its largest frame alone: the part of it that one core
    must do when each frame decodes on a core of its own."""
    return (Command("decode-only (launcher's allocator)", "decode-only",
                    [tools.decode_only, packed.frame]),
            Command("decode-only, largest frame", "largest frame",
                    [tools.decode_only, "--largest-frame", packed.frame]))


def print_bounds(commands, decode, largest, write):
    """The cycles against the bound on this run's cores, the bound were the stream one frame,
    and one core's decoding and writing; returns the first of them."""
    count = cores()
    per_core = per_core_bound_samples(largest, decode, write, count)
    one_frame = bound_samples(decode, write, count)
    one_core = [d.wall_ms + w.wall_ms for d, w in zip(decode.samples, write.samples)]
    say(f"  {'cycle / bound':<38}{'on ' + str(count) + ' cores':>14}{'were it one frame':>19}"
        f"{'one core: D + W':>17}")
    for c in commands:
        say(f"  {c.short:<38}{bound_ratio(c, per_core):>14.3f}{bound_ratio(c, one_frame):>19.3f}"
            f"{bound_ratio(c, one_core):>17.3f}")
    say(f"  bound on {count} cores = max(decode-only of the largest frame, (decode-only + "
        f"write-only) / {count}): median {statistics.median(per_core):.1f} ms; were the stream "
        f"one frame, max(decode-only, ...): {statistics.median(one_frame):.1f} ms; D + W: "
        f"{statistics.median(one_core):.1f} ms")
    return per_core


def measure_heavy(tools, scratch, tree, packed, rounds, other=None):
    """A write-heavy tree: the launcher's cycle on all cores and pinned to one, against the
    bound on this run's cores and a script extractor; with `other`, another launcher's cycles
    in the same rounds."""
    say(f"\nwrite-heavy: {describe(tree, packed)}; {rounds} counted rounds after 1 warm-up; "
        f"{cores()} cores")
    out = scratch / "out"
    all_cores, one_core = heavy_commands(tools.launcher, packed.run)
    commands = [all_cores, one_core]
    if other is not None:
        other_run = scratch / "heavy.other.run"
        payload = packed.run.read_bytes()[tools.launcher.stat().st_size:]
        other_run.write_bytes(other.read_bytes() + payload)
        other_run.chmod(0o755)
        commands += heavy_commands(other, other_run, "other")
    tar = Command("tar -I 'zstd --long=27' -xf; rm -rf", "tar + rm",
                  ["sh", "-c", f"mkdir '{out}' && tar -I 'zstd --long=27' -xf '{packed.tar}' "
                               f"-C '{out}' && rm -rf '{out}'"])
    decode, largest = decode_commands(tools, packed)
    write = Command("write-only (write tree, remove it)", "write-only",
                    [tools.write_only, packed.raw])
    commands += [tar, decode, largest, write]
    measure(tools, scratch, commands, 1, rounds)
    check_no_leftovers(scratch / "tmp")
    print_commands(commands)
    pairs = [(all_cores, one_core), (all_cores, tar), (one_core, tar)]
    if other is not None:
        pairs += [(commands[0], commands[2]), (commands[1], commands[3]),
                  (commands[2], commands[3])]
    print_ratios(pairs)
    per_core = print_bounds(commands[:-4], decode, largest, write)
    return [Target("write-heavy, cycle / bound on its cores", bound_ratio(all_cores, per_core),
                   1.25),
            Target("write-heavy, cycle / tar + rm", ratio(all_cores, tar), 0.8),
            Target("write-heavy, all cores / one core", ratio(all_cores, one_core), 0.65)]


def measure_tiny(tools, scratch, tree, packed, rounds):
    size = tree.program.stat().st_size
    say(f"\ntiny: one static program of {size:,} B; frame {packed.frame.stat().st_size:,} B; "
        f"{rounds} counted rounds after 10 warm-up")
    launcher = Command("launcher cycle", "launcher", [packed.run])
    foreign = Command("launcher cycle, piped frame", "launcher piped", [packed.foreign])
    floor = Command("floor: write program, run, remove", "floor", [tools.floor, tree.program])
    shell = Command("sh -c 'PROGRAM; :' (orientation)", "sh -c",
                    ["sh", "-c", f"'{tree.program}'; :"])
    commands = [launcher, foreign, floor, shell]
    measure(tools, scratch, commands, 10, rounds)
    check_no_leftovers(scratch / "tmp")
    print_commands(commands)
    print_ratios([(launcher, floor), (foreign, floor), (launcher, shell)])
    return [Target("tiny, launcher cycle / write-and-run floor", ratio(launcher, floor), 1.25),
            Target("tiny, piped frame / write-and-run floor", ratio(foreign, floor), 1.5)]


# The python case's cache: a template relative to the packed file, so that the payload is the
# same whatever the scratch directory's name, and each copy of the packed file has its own.
def measure_python(tools, scratch, tree, forms, start_rounds, rounds):
    """The cache's later start against the tree run directly from an extracted copy, through its
    program, the stub entry (and, for information, against the interpreter run directly), and its
    first start against the default cycle, which unpacks into a fresh directory and
    removes it: two groups of rounds, since a round of the second takes a hundred times as
    long as one of the first."""
    say(f"\npython: {tree.files + tree.links:,} entries: {describe(tree, forms.default)}; "
        f"interpreter {PYTHON.stat().st_size:,} B, first entry {tree.program.stat().st_size:,} B; "
        f"every command runs python3.11 {' '.join(PYTHON_ARGUMENTS)}")
    direct = Command("direct: extracted copy's interpreter", "python3.11 direct",
                     [forms.extracted / PYTHON.name, *PYTHON_ARGUMENTS])
    later = Command("cached later start", "later start", [forms.later, *PYTHON_ARGUMENTS])
    entry = Command("direct: extracted copy's stub entry", "stub direct",
                    [forms.extracted / "run", *PYTHON_ARGUMENTS])
    installed = Command("installed /usr/bin/python3.11", "installed", [PYTHON, *PYTHON_ARGUMENTS])
    starts = [direct, later, entry, installed]
    # Before each first start its cache is moved aside, to be removed after the rounds: removed
    # right before, its 1,400 files made the first start's own cost 3 to 5 times as much on ext4
    # without a journal (149 against 770 ms in alternating trials here), a cost of the bench's
    # removal that no user's first start meets.
    aside = scratch / "python-first-aside"
    aside.mkdir(exist_ok=True)
    first = Command("cached first start (cache moved aside)", "first start",
                    [forms.first, *PYTHON_ARGUMENTS],
                    before=["sh", "-c", 'mv "$1" "$(mktemp -d "$2/XXXXXX")"', "sh",
                            cache_of(forms.first), aside])
    default = Command("default cycle", "default cycle", [forms.default.run, *PYTHON_ARGUMENTS])
    decode = Command("decode-only (launcher's allocator)", "decode-only",
                     [tools.decode_only, forms.default.frame])
    write = Command("write-only (write tree, remove it)", "write-only",
                    [tools.write_only, forms.default.raw])
    # Each of the two unpacking starts follows a command that removed a tree of this size.
    unpacking = [default, first, decode, write]
    kept = cached_tree(cache_of(forms.later))
    measure(tools, scratch, starts, 1, start_rounds)
    if cached_tree(cache_of(forms.later)) != kept:
        sys.exit("bench/run: the python case's cached tree was unpacked again during the rounds: "
                 "the later starts were not all later starts")
    measure(tools, scratch, unpacking, 1, rounds)
    cached_tree(cache_of(forms.first))
    shutil.rmtree(aside)
    check_no_leftovers(scratch / "tmp")
    stamped = (cache_of(forms.later) / kept[0] / "stamps").is_file()
    say(f"  starts: {start_rounds} counted rounds after 1 warm-up; the cached tree's stamps "
        f"{'were' if stamped else 'were not'} stored")
    print_commands(starts)
    print_ratios([(later, direct), (later, entry), (entry, direct), (direct, installed)])
    say(f"  unpacking: {rounds} counted rounds after 1 warm-up")
    print_commands(unpacking)
    print_ratios([(first, default), (default, write)])
    count = cores()
    bounds = bound_samples(decode, write, count)
    say(f"  {'default cycle / bound':<38}{bound_ratio(default, bounds):>26.3f}"
        f"{default.median('wall_ms') / statistics.median(bounds):>12.3f}")
    say(f"  bound on {count} cores = max(decode-only, (decode-only + write-only) / {count}): "
        f"median {statistics.median(bounds):.1f} ms")
    say(f"  this machine charged: decode-only {decode.median('wall_ms'):.1f} ms, write-only "
        f"{write.median('wall_ms'):.1f} ms (user {write.median('user_ms'):.1f}, system "
        f"{write.median('system_ms'):.1f})")
    # The tree's program is the stub: run directly from a directory, the tree starts there.
    return [Target("python, cached later start / stub direct", ratio(later, entry), 1.15),
            Target("python, cached first start / default cycle", ratio(first, default), 1.05),
            Target("python, later start / python3.11 direct", ratio(later, direct)),
            Target("python, default cycle / bound", bound_ratio(default, bounds))]


def measure_reuse_check(tools, scratch, forms, between, rounds):
    """What a later start's check of the cached tree costs: the launcher's later start of the
    trivial program packed alone against the same with the python tree's entries, both with
    their caches filled; the program exits at once, so the difference is the check. Each
    command runs after the interpreter (`between`), as a later start runs after other work:
    back to back, the check would find the entries' metadata in the processor's caches."""
    program, alone, with_tree, entries = forms
    say(f"\nreuse check: later starts of the trivial program packed alone (1 entry) and in front "
        f"of the python tree ({entries:,} entries), each after a run of the python case's direct "
        f"command; {rounds} counted rounds after 10 warm-up")
    stamps = cache_of(with_tree) / cached_tree(cache_of(with_tree))[0] / "stamps"
    direct = Command("trivial program, run directly", "program", [program])
    one = Command("later start, 1 entry", "later 1 entry", [alone])
    many = Command(f"later start, {entries:,} entries", f"later {entries:,}", [with_tree])
    full = Command(f"later start, {entries:,}, stamps removed", f"full check {entries:,}",
                   [with_tree], before=["rm", "-f", stamps])
    spacers = [Command("python3.11 -B -c pass, between", "between", between) for _ in range(4)]
    commands = [spacers[0], direct, spacers[1], one, spacers[2], many, spacers[3], full]
    kept = [cached_tree(cache_of(p)) for p in (alone, with_tree)]
    measure(tools, scratch, commands, 10, rounds)
    if [cached_tree(cache_of(p)) for p in (alone, with_tree)] != kept:
        sys.exit("bench/run: a cached tree of the reuse check was unpacked again")
    if not stamps.is_file():
        sys.exit("bench/run: the later starts of the reuse check stored no stamps")
    print_commands([direct, one, many, full, spacers[0]])
    print_ratios([(many, one), (full, one), (one, direct)])

    def difference(base, more):
        return statistics.median(m.wall_ms - b.wall_ms for b, m in zip(base.samples, more.samples))

    check, full_check, fixed = difference(one, many), difference(one, full), difference(direct, one)
    per_entry = full_check * 1000 / (entries - 1)
    say(f"  medians of per-round differences: the check of {entries - 1:,} more entries takes "
        f"{check:.2f} ms with the stamps of their directories, and {full_check:.2f} ms "
        f"({per_entry:.2f} µs an entry) entry by entry, storing the stamps after; a later start "
        f"of 1 entry takes {fixed:.2f} ms more than the program run directly")
    return [Target(f"python, reuse check of {entries:,} entries, ms", check, shown=f"{check:.2f}"),
            Target(f"python, full check of {entries:,} entries, ms", full_check,
                   shown=f"{full_check:.2f}"),
            Target("later start of 1 entry less the program, ms", fixed, shown=f"{fixed:.2f}")]
