"""The cases' inputs, generated from a seed or copied from the machine, and their packed forms,
kept in the payload cache."""

import hashlib
import itertools
import os
import random
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from .common import MB, PYTHON, PYTHON_LIBRARY, SYSTEM_LIBRARIES, run, say
from .report import describe


# ---------------------------------------------------------------- inputs

LETTERS = "abcdefghijklmnopqrstuvwxyz"


class Content:
    """Deterministic file contents of a few kinds, from one random generator."""

    def __init__(self, rng):
        self.rng = rng
        words = ["".join(rng.choices(LETTERS, k=rng.randint(2, 10))) for _ in range(5000)]
        weights = [1.0 / (rank + 1) ** 1.1 for rank in range(len(words))]
        # One word in about twelve ends a line.
        self.tokens = [w + " " for w in words] + [w + "\n" for w in words]
        self.cumulative = list(itertools.accumulate(weights + [w / 11 for w in weights]))
        self.words = words

    def random(self, size):
        return self.rng.randbytes(size)

    def text(self, size):
        out = "".join(self.rng.choices(self.tokens, cum_weights=self.cumulative,
                                       k=size // 6 + 16)).encode()
        while len(out) < size:
            out += out
        return out[:size]

    def records(self, size):
        parts, total, row = [], 0, self.rng.randrange(10 ** 6)
        while total < size:
            line = (f"{row},{self.rng.choice(self.words)},{self.rng.randrange(1000)},"
                    f"{self.words[row % len(self.words)]}\n")
            parts.append(line)
            total += len(line)
            row += 1
        return "".join(parts).encode()[:size]

    def sparse(self, size):
        """Tables: 256 random bytes in every 4 KiB, zeros elsewhere."""
        out = bytearray(size)
        for offset in range(0, size, 4096):
            length = min(256, size - offset)
            out[offset:offset + length] = self.rng.randbytes(length)
        return bytes(out)

    def code(self, size):
        """Compiled-code-like: runs of text tokens between short runs of random bytes."""
        text, noise = self.text(size), self.rng.randbytes(size)
        parts, total = [], 0
        while total < size:
            length = self.rng.randint(8, 120)
            if len(parts) % 3:
                part = text[total:total + length]
            else:
                part = noise[total:total + length // 4]
            parts.append(part)
            total += len(part)
        return b"".join(parts)[:size]

    def make(self, kind, size):
        return getattr(self, kind)(size)


def split_sizes(rng, count, total, sigma, smallest=1):
    """count sizes of at least `smallest` bytes, log-normally spread, adding up to total."""
    weights = [rng.lognormvariate(0, sigma) for _ in range(count)]
    scale = (total - smallest * count) / sum(weights)
    sizes = [smallest + int(w * scale) for w in weights]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)
    return sizes


def assign_kinds(rng, sizes, shares):
    """Gives each file a kind so that each kind gets about its share of the bytes."""
    order = list(range(len(sizes)))
    rng.shuffle(order)
    total, done, kinds = sum(sizes), 0, [None] * len(sizes)
    bounds = list(itertools.accumulate(share for _, share in shares))
    for index in order:
        position = (done + sizes[index] / 2) / total
        kind = next((k for (k, _), b in zip(shares, bounds) if position <= b), shares[-1][0])
        kinds[index] = kind
        done += sizes[index]
    return kinds


def is_shared_object(path):
    with open(path, "rb") as file:
        header = file.read(18)
    # ELF magic, and e_type ET_DYN.
    return (len(header) == 18 and header[:4] == b"\x7fELF"
            and struct.unpack_from("<H", header, 16)[0] == 3)


def system_shared_objects(rng, count):
    """count real ELF shared objects of 16 KiB to 4 MiB from the system's library directory."""
    candidates = []
    for path in sorted(SYSTEM_LIBRARIES.iterdir()):
        if ".so" not in path.name or path.is_symlink() or not path.is_file():
            continue
        if 16 * 1024 <= path.stat().st_size <= 4 * 1024 * 1024 and is_shared_object(path):
            candidates.append(path)
    if len(candidates) < count:
        sys.exit(f"bench/run: only {len(candidates)} shared objects in {SYSTEM_LIBRARIES}")
    return sorted(rng.sample(candidates, count))


def write_file(path, data, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)


def short_name(rng, used, stem_words, extension, limit):
    """A fresh name of random words that fits in `limit` bytes."""
    for _ in range(1000):
        stem = "_".join(rng.choice(stem_words) for _ in range(rng.randint(1, 2)))
        name = (stem + extension)[-limit:] if len(stem + extension) > limit else stem + extension
        if name not in used and not name.startswith("."):
            used.add(name)
            return name
    sys.exit("bench/run: cannot find a fresh name")


@dataclass
class Tree:
    """A generated application: `program` is the first entry, `tree` holds the rest."""
    root: Path
    program: Path
    tree: Path
    files: int = 0
    links: int = 0
    directories: int = 0
    bytes: int = 0
    digest: str = ""


def count_tree(tree):
    tree.files, tree.links, tree.directories, tree.bytes = 1, 0, 0, tree.program.stat().st_size
    for path in tree.tree.rglob("*"):
        if path.is_symlink():
            tree.links += 1
        elif path.is_dir():
            tree.directories += 1
        else:
            tree.files += 1
            tree.bytes += path.stat().st_size
    return tree


def generate_typical(scratch, seed, trivial):
    """381 files, ~79 MB: the program, 65 real shared objects and data of mixed kinds; names
    of at most 31 bytes and three components, no links, no empty files."""
    rng = random.Random(f"{seed}:typical")
    content = Content(rng)
    root = scratch / "typical"
    tree = Tree(root, root / "app", root / "tree")
    write_file(tree.program, trivial.read_bytes(), 0o755)
    used = set()
    so_bytes = 0
    for library in system_shared_objects(rng, 65):
        name = "lib/" + library.name[:27]
        while name in used:
            name = name[:-1] + rng.choice(LETTERS)
        used.add(name)
        data = library.read_bytes()
        write_file(tree.tree / name, data, 0o755)
        so_bytes += len(data)
    folders = (["", "etc", "share", "res"]
               + [f"data/{w[:6]}" for w in rng.sample(content.words, 8)]
               + [f"res/{w[:6]}" for w in rng.sample(content.words, 4)])
    remaining = 79 * MB - tree.program.stat().st_size - so_bytes
    sizes = split_sizes(rng, 315, remaining, sigma=1.6, smallest=64)
    shares = [("random", 0.06), ("text", 0.34), ("records", 0.15), ("sparse", 0.45)]
    extensions = {"random": ".pak", "text": ".txt", "records": ".csv", "sparse": ".dat"}
    for size, kind in zip(sizes, assign_kinds(rng, sizes, shares)):
        folder = rng.choice(folders)
        prefix = folder + "/" if folder else ""
        name = prefix + short_name(rng, used_names(used, prefix), content.words,
                                   extensions[kind], 31 - len(prefix))
        used.add(name)
        write_file(tree.tree / name, content.make(kind, size))
    return count_tree(tree)


def used_names(used, prefix):
    """The base names already taken in the folder `prefix`."""
    return {name[len(prefix):] for name in used if name.startswith(prefix)
            and "/" not in name[len(prefix):]}


def stdlib_layout(rng, words, count=120):
    """`count` directories shaped like an interpreter's standard library: packages, their
    compiled-code caches, subpackages, extension modules, headers and shared data."""
    directories = ["bin", "include", "include/internal", "lib", "lib/stdlib", "lib/dynload",
                   "share", "share/doc"]
    packages = []
    while len(directories) < count:
        base = "lib/stdlib/" + rng.choice(words)
        if rng.random() < 0.3:
            base += "_" + rng.choice(words)
        if base in directories:
            continue
        directories += [base, base + "/__pycache__"]
        packages.append(base)
        if rng.random() < 0.3:
            sub = base + "/" + rng.choice(words)
            directories += [sub, sub + "/__pycache__"]
            packages.append(sub)
    return directories[:count], [p for p in packages if p in directories[:count]]


@dataclass
class LibraryShape:
    """How generate_many lays out a library-shaped tree: its directories, its real shared
    objects, and its sources, compiled files and data files, with their shares of the bytes
    left after the shared objects and the spread of their sizes."""
    name: str
    directories: int
    shared_objects: int
    sources: int
    source_share: float
    compiled: int
    compiled_share: float
    data: int
    sigma: float


MANY_SHAPE = LibraryShape("many", 120, 70, 2150, 0.38, 1550, 0.22, 229, 1.2)
# A whole interpreter installation with its tests: more directories and smaller sources and
# compiled files (most below 16 KiB), the bytes in fewer shared objects and a few large data
# files; what it costs is making and removing names, not decoding.
HEAVY_SHAPE = LibraryShape("heavy", 260, 50, 2200, 0.26, 1550, 0.18, 150, 1.3)


def generate_many(scratch, seed, trivial, shape=MANY_SHAPE):
    """About 4,000 files with 12 symbolic links, ~150 MB, shaped like an interpreter's standard
    library: sources, their compiled forms, extension modules, data."""
    rng = random.Random(f"{seed}:{shape.name}")
    content = Content(rng)
    root = scratch / shape.name
    tree = Tree(root, root / "app", root / "tree")
    write_file(tree.program, trivial.read_bytes(), 0o755)
    directories, packages = stdlib_layout(rng, content.words, shape.directories)
    for directory in directories:
        (tree.tree / directory).mkdir(parents=True, exist_ok=True)
    so_bytes = 0
    modules = []
    for library in system_shared_objects(rng, shape.shared_objects):
        data = library.read_bytes()
        write_file(tree.tree / "lib/dynload" / library.name, data, 0o755)
        modules.append("lib/dynload/" + library.name)
        so_bytes += len(data)
    remaining = 150 * MB - tree.program.stat().st_size - so_bytes
    sources = split_sizes(rng, shape.sources, int(remaining * shape.source_share), shape.sigma)
    compiled = split_sizes(rng, shape.compiled, int(remaining * shape.compiled_share),
                           shape.sigma)
    data = split_sizes(rng, shape.data, remaining - sum(sources) - sum(compiled), sigma=1.8)
    names = {p: set() for p in packages}
    written = []
    for package in packages:
        # Packages start with an initialiser, half of them empty as in a real library.
        size = 0 if rng.random() < 0.5 else rng.randint(40, 4000)
        write_file(tree.tree / package / "__init__.py", content.text(size))
        names[package].add("__init__")
    for size in sources:
        package = rng.choice(packages)
        stem = short_name(rng, names[package], content.words, "", 40)
        write_file(tree.tree / package / f"{stem}.py", content.text(size))
        written.append(f"{package}/{stem}.py")
    for size, source in zip(compiled, rng.sample(written, len(compiled))):
        package, stem = source.rsplit("/", 1)
        write_file(tree.tree / package / "__pycache__" / (stem[:-3] + ".pyc"), content.code(size))
    shares = [("random", 0.25), ("text", 0.35), ("records", 0.2), ("sparse", 0.2)]
    extensions = {"random": ".zip", "text": ".txt", "records": ".csv", "sparse": ".bin"}
    data_dirs = ["share", "share/doc", "include", "include/internal"] + rng.sample(packages, 20)
    for index, (size, kind) in enumerate(zip(data, assign_kinds(rng, data, shares))):
        write_file(tree.tree / rng.choice(data_dirs) / f"data{index:03d}{extensions[kind]}",
                   content.make(kind, size))
    links = [("bin/interp", "../app"), ("bin/interp3", "interp"),
             ("lib/stdlib/site", "../../share")]
    links += [(f"lib/libext{i}.so", "dynload/" + Path(m).name)
              for i, m in enumerate(rng.sample(modules, 4))]
    for i, source in enumerate(rng.sample(written, 5)):
        package, stem = source.rsplit("/", 1)
        links.append((f"{package}/alias{i}_{stem}", stem))
    for name, target in links:
        (tree.tree / name).symlink_to(target)
    return count_tree(tree)


def generate_tiny(scratch, trivial, name="tiny"):
    root = scratch / name
    tree = Tree(root, root / "app", root / "tree")
    write_file(tree.program, trivial.read_bytes(), 0o755)
    tree.tree.mkdir()
    return count_tree(tree)


def generate_python(scratch, tools):
    """Debian's CPython 3.11 as an application: the first entry `run` starts the interpreter
    `python3.11` beside it, which finds its standard library in lib/python3.11, a copy of
    /usr/lib/python3.11 (links kept as links). The interpreter cannot be the first entry: see
    bench/python_entry.c."""
    root = scratch / "python"
    tree = Tree(root, root / "run", root / "tree")
    write_file(tree.program, tools.python_entry.read_bytes(), 0o755)
    write_file(tree.tree / PYTHON.name, PYTHON.read_bytes(), 0o755)
    shutil.copytree(PYTHON_LIBRARY, tree.tree / "lib" / PYTHON_LIBRARY.name, symlinks=True)
    return count_tree(tree)


# ---------------------------------------------------------------- packed forms


def pack_command(tools, tree, out, options=()):
    """onefile pack with its default settings, or these options: the program, then the tree's
    contents."""
    return [tools.onefile, "pack", *options, "-o", out, tree.program, tree.tree]


def tar_pack_command(tree, out):
    """What a script-based self-extractor does, at the same level and window."""
    return ["sh", "-c", f"tar --sort=name -cf - -C '{tree.root}' . "
                        f"| zstd -19 --long=27 -T0 -c > '{out}'"]


def file_digest(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def tree_digest(tree):
    """Names, kinds, modes and bytes of every entry, so that a cached payload matches its tree."""
    if tree.digest:
        return tree.digest
    digest = hashlib.sha256()
    for path in [tree.program, *sorted(tree.tree.rglob("*"))]:
        digest.update(str(path.relative_to(tree.root)).encode() + b"\0")
        if path.is_symlink():
            digest.update(b"L" + os.readlink(path).encode() + b"\0")
        elif path.is_file():
            digest.update(b"F%o\0" % path.stat().st_mode + bytes.fromhex(file_digest(path)))
    tree.digest = digest.hexdigest()
    return tree.digest


@dataclass
class Packed:
    """A case's packed forms: the packed file, its frame, the decoded archive, the tar.zst, the
    packed file whose frame the codec's tool wrote from a pipe, and, when the packed file holds
    several frames, the same tree packed as one."""
    run: Path
    frame: Path
    raw: Path
    tar: Path = None
    foreign: Path = None
    one_frame: Path = None


class PayloadCache:
    """Payloads and tar.zst files from earlier runs, keyed by a digest of the tree, so that a
    run after a launcher change does not compress ~230 MB at level 19 again. A packed file is
    the launcher followed by the payload, so any launcher can be put in front. The packing
    tool's version is left out of the key on purpose: its code changes often without changing
    the payload, and the pack comparison refreshes the typical payload on every run; after a
    change of its default settings, run once with --no-cache, which packs afresh what the run
    needs and keeps that."""

    def __init__(self, directory, refresh=False):
        self.directory = directory
        self.directory.mkdir(parents=True, exist_ok=True)
        self.refresh = refresh
        self.written = set()

    def usable(self, path):
        """Whether a kept file may be used: it exists and, under --no-cache, this run wrote it."""
        return path.exists() and (not self.refresh or path in self.written)

    def paths(self, name, tree, options=()):
        key = tree_digest(tree)
        if options:
            # The same tree packed with other options is another payload.
            key = hashlib.sha256("\0".join([key, *options]).encode()).hexdigest()
        key = key[:16]
        return self.directory / f"{name}-{key}.payload", self.directory / f"{name}-{key}.tar.zst"

    def foreign_path(self, name, tree):
        return self.directory / f"{name}_foreign-{tree_digest(tree)[:16]}.payload"

    def store_foreign(self, name, tree, payload_bytes):
        kept = self.foreign_path(name, tree)
        self.forget_others(kept)
        kept.write_bytes(payload_bytes)
        self.written.add(kept)

    def forget_others(self, kept):
        for old in self.directory.glob(kept.name.split("-")[0] + "-*" + "".join(kept.suffixes)):
            if old != kept:
                old.unlink()

    def store_payload(self, name, tree, packed_file, launcher, options=()):
        """Keeps what follows the launcher in a file that onefile pack wrote."""
        payload = self.paths(name, tree, options)[0]
        self.forget_others(payload)
        data, prefix = packed_file.read_bytes(), launcher.read_bytes()
        if not data.startswith(prefix):
            sys.exit(f"bench/run: {packed_file} does not start with the launcher {launcher}")
        payload.write_bytes(data[len(prefix):])
        self.written.add(payload)

    def store_tar(self, name, tree, tar):
        kept = self.paths(name, tree)[1]
        self.forget_others(kept)
        shutil.copyfile(tar, kept)
        self.written.add(kept)


def extract_frame(payload, frame_path):
    """Writes the zstd frame of a payload: the bytes after "ZQY" up to the 8-byte trailer."""
    data = payload.read_bytes()
    if data[:3] != b"ZQY" or struct.unpack("<Q", data[-8:])[0] != len(data) - 8:
        sys.exit(f"bench/run: {payload} is no payload")
    frame_path.write_bytes(data[3:-8])
    return frame_path


FOREIGN_COMMAND = "zstd -19 --long=27 --no-check -T0"


def frame_header(frame):
    """What a frame's header declares: its window log, whether it records the content size and
    whether it ends with a checksum."""
    descriptor = frame[4]
    single_segment = descriptor >> 5 & 1
    sized = descriptor >> 6 != 0 or single_segment
    window_log = None if single_segment else 10 + (frame[5] >> 3)
    return window_log, sized, bool(descriptor >> 2 & 1)


def frame_sizes(frame_path):
    """The content sizes that the data frames of a zstd stream declare (None for a frame that
    declares none), found by walking each frame's block headers."""
    data, at, sizes = frame_path.read_bytes(), 0, []
    while at < len(data):
        magic = struct.unpack_from("<I", data, at)[0]
        if magic & 0xFFFFFFF0 == 0x184D2A50:
            at += 8 + struct.unpack_from("<I", data, at + 4)[0]
            continue
        descriptor = data[at + 4]
        single_segment, size_field = descriptor >> 5 & 1, descriptor >> 6
        field_bytes = [1 if single_segment else 0, 2, 4, 8][size_field]
        header = 5 + (0 if single_segment else 1) + [0, 1, 2, 4][descriptor & 3]
        size = None
        if field_bytes:
            size = int.from_bytes(data[at + header:at + header + field_bytes], "little")
            size += 256 if field_bytes == 2 else 0
        at += header + field_bytes
        last = False
        while not last:
            block = int.from_bytes(data[at:at + 3], "little")
            last, kind, length = block & 1, block >> 1 & 3, block >> 3
            at += 3 + (1 if kind == 1 else length)
        at += 4 if descriptor >> 2 & 1 else 0
        sizes.append(size)
    return sizes


def prepare_foreign(tools, cache, tree, packed, scratch, name):
    """The same archive as a frame that the codec's tool wrote from a pipe, as other packers
    write it: a 128 MiB window, no content size, no checksum; behind the launcher under test."""
    payload = cache.foreign_path(name, tree)
    if not cache.usable(payload):
        say(f"compressing {name} with cat | {FOREIGN_COMMAND} (kept for later runs)")
        frame = subprocess.run(["sh", "-c", f"cat '{packed.raw}' | {FOREIGN_COMMAND} -q -c"],
                               stdout=subprocess.PIPE, check=True).stdout
        window_log, sized, checksum = frame_header(frame)
        if window_log != 27 or sized or checksum:
            sys.exit(f"bench/run: the piped frame declares window log {window_log}, "
                     f"content size {sized}, checksum {checksum}")
        body = b"ZQY" + frame
        cache.store_foreign(name, tree, body + struct.pack("<Q", len(body)))
    packed.foreign = scratch / f"{name}.foreign.run"
    packed.foreign.write_bytes(tools.launcher.read_bytes() + payload.read_bytes())
    packed.foreign.chmod(0o755)
    # A piped frame decodes on one core: set against the own frames decoded on all cores, and
    # against the tree packed as one frame, like it.
    if len(frame_sizes(packed.frame)) > 1:
        # A name of its own: the cache keeps one payload per name.
        one = kept_payload(tools, cache, tree, scratch, f"{name}_one_frame", ("--frame-size", "0"))
        packed.one_frame = write_packed_file(tools, one, scratch / f"{name}.one_frame.run")
    return packed


def kept_payload(tools, cache, tree, scratch, name, options=()):
    """The payload of the tree packed with these options: the kept one, else packed now and
    kept."""
    payload, _ = cache.paths(name, tree, options)
    if not cache.usable(payload):
        how = " ".join(["onefile pack", *options])
        say(f"packing {name} with {how} (kept for later runs)")
        packed_file = scratch / f"{name}.packed"
        run(list(map(str, pack_command(tools, tree, packed_file, options))))
        cache.store_payload(name, tree, packed_file, tools.onefile.parent / "launcher", options)
    return payload


def write_packed_file(tools, payload, path):
    """Writes the launcher under test followed by the payload to path, executable."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(tools.launcher.read_bytes() + payload.read_bytes())
    path.chmod(0o755)
    return path


def prepare_packed(tools, cache, tree, scratch, name, with_tar=True):
    """Packs the tree (or takes the cached payload) behind the launcher under test, and writes
    the frame, the decoded archive and, when asked, the tar.zst of the same tree."""
    payload = kept_payload(tools, cache, tree, scratch, name)
    _, tar = cache.paths(name, tree)
    if with_tar and not cache.usable(tar):
        say(f"packing {name} with tar | zstd -19 --long=27 -T0 (kept for later runs)")
        run(tar_pack_command(tree, scratch / tar.name))
        cache.store_tar(name, tree, scratch / tar.name)
    packed = Packed(scratch / f"{name}.run", scratch / f"{name}.zst", scratch / f"{name}.raw",
                    tar if with_tar else None)
    write_packed_file(tools, payload, packed.run)
    extract_frame(payload, packed.frame)
    run(["sh", "-c", f"zstd -q -d --long=27 -c '{packed.frame}' > '{packed.raw}'"])
    return packed



CACHE_TEMPLATE = "{PROGRAM_DIR}/cache"
CACHE_OPTIONS = ["--unpack-dir", CACHE_TEMPLATE]
# The reuse check's payloads are never decoded when measured: the fastest level will do.
CHECK_OPTIONS = ["-1", *CACHE_OPTIONS]
# -B: the unpacked sources are newer than Debian's bytecode, so the interpreter compiles what
# it imports at start-up again; were it to write the new bytecode, which holds the source's
# path and so differs in size, every later start would find the cached tree damaged and
# unpack it afresh.
PYTHON_ARGUMENTS = ["-B", "-c", "pass"]
PYTHON_IMPORTS = ("import json, sqlite3, _sqlite3, sys; "
                  "print(sys.prefix, json.__file__, sqlite3.__file__, _sqlite3.__file__)")


@dataclass
class PythonForms:
    """The python tree as the case runs it: packed with default settings (with its frame and
    decoded archive), packed with the cache in two places, and extracted."""
    default: Packed
    later: Path
    first: Path
    extracted: Path


def cache_of(packed_file):
    """The cache directory that the template names for this packed file."""
    return packed_file.parent / "cache"


def cached_tree(cache_dir):
    """The tree a cache holds: its key directory's name, and the record's inode and change
    time, which a new unpacking replaces. Ends the run when there is not exactly one."""
    names = sorted(cache_dir.iterdir()) if cache_dir.is_dir() else []
    if len(names) != 1 or not (names[0] / "record").is_file():
        sys.exit(f"bench/run: {cache_dir} holds {[n.name for n in names]}, not one cached tree")
    record = (names[0] / "record").stat()
    return names[0].name, record.st_ino, record.st_ctime_ns


def check_prefix(argv, prefix_under, name):
    """Runs the interpreter through argv and checks that it imports from its own tree, below
    prefix_under, not from the library it was built for."""
    result = subprocess.run([*map(str, argv), "-B", "-c", PYTHON_IMPORTS],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    paths = result.stdout.split()
    prefix = paths[0] if paths else ""
    if (result.returncode != 0 or len(paths) != 4 or not prefix.startswith(f"{prefix_under}/")
            or not all(p.startswith(f"{prefix}/lib/{PYTHON_LIBRARY.name}/") for p in paths[1:])):
        sys.exit(f"bench/run: the python tree, {name}, does not import from itself "
                 f"(below {prefix_under}):\n{result.stdout}")
    return prefix


def prepare_python(tools, cache, tree, scratch):
    default = prepare_packed(tools, cache, tree, scratch, "python", with_tar=False)
    payload = kept_payload(tools, cache, tree, scratch, "python_cache", CACHE_OPTIONS)
    forms = PythonForms(default,
                        write_packed_file(tools, payload, scratch / "python-later/python.run"),
                        write_packed_file(tools, payload, scratch / "python-first/python.run"),
                        scratch / "python-extracted")
    run([str(tools.onefile), "extract", "-q", "-C", str(forms.extracted), str(default.run)])
    if check_prefix([forms.extracted / PYTHON.name], scratch, "extracted") != str(forms.extracted):
        sys.exit(f"bench/run: the interpreter extracted to {forms.extracted} takes another prefix")
    check_prefix([default.run], os.environ["TMPDIR"], "packed with default settings")
    # The first run of each fills its cache, the second reads it.
    for packed_file in (forms.later, forms.first):
        for start in ("first", "later"):
            prefix = check_prefix([packed_file], cache_of(packed_file), f"{start} start")
    say(f"python: the packed interpreter imports from its own tree "
        f"({prefix}/lib/{PYTHON_LIBRARY.name})")
    return forms



def prepare_reuse_check(tools, cache, python_tree, scratch):
    """The trivial program packed with the cache alone, and in front of the python tree's
    other entries; each cache filled by one run. Returns the program and the packed files."""
    one = generate_tiny(scratch, tools.trivial, "alone")
    many = Tree(python_tree.root, python_tree.root / "app", python_tree.tree)
    write_file(many.program, tools.trivial.read_bytes(), 0o755)
    count_tree(many)
    packed = []
    for name, tree in (("alone", one), ("python_check", many)):
        payload = kept_payload(tools, cache, tree, scratch, name + "_cache", CHECK_OPTIONS)
        packed_file = write_packed_file(tools, payload, scratch / f"check-{name}/check.run")
        run([str(packed_file)])
        packed.append(packed_file)
    return one.program, packed[0], packed[1], many.files + many.links



def generate(case, scratch, seed, tools):
    started = time.monotonic()
    if case == "typical":
        tree = generate_typical(scratch, seed, tools.trivial)
    elif case == "many":
        tree = generate_many(scratch, seed, tools.trivial)
    elif case == "heavy":
        tree = generate_many(scratch, seed, tools.trivial, HEAVY_SHAPE)
    elif case == "python":
        tree = generate_python(scratch, tools)
    else:
        tree = generate_tiny(scratch, tools.trivial)
    say(f"generated {case}: {describe(tree)} in {time.monotonic() - started:.1f} s")
    return tree
