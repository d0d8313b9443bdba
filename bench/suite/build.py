"""Building the launcher, the packing tool and the suite's helpers."""

import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

from .common import BENCH, PYTHON, PYTHON_LIBRARY, REPO, WARNINGS, run


@dataclass
class Tools:
    launcher: Path
    onefile: Path
    measure: Path
    floor: Path
    decode_only: Path
    write_only: Path
    write_threads: Path
    trivial: Path
    python_entry: Path


def require_programs(cases):
    run([str(REPO / "scripts" / "install-deps"), "--with-tools"])
    for program in ["cmake", "gcc", "g++", "tar", "zstd", "strip", "ldd"]:
        if shutil.which(program) is None:
            sys.exit(f"bench/run: '{program}' is needed and was not found")
    # install-deps installs the python3 of the machine's release, which is 3.11 only on
    # Debian 12.
    if "python" in cases and not (PYTHON.is_file() and (PYTHON_LIBRARY / "os.py").is_file()):
        sys.exit(f"bench/run: the python case needs Debian's Python 3.11, {PYTHON} and "
                 f"{PYTHON_LIBRARY}: apt-get install python3 (on Debian 12), or leave the case "
                 f"out with --cases")


def build_project(build_dir, build_type, targets, extra=()):
    run(["cmake", "-S", str(REPO), "-B", str(build_dir), f"-DCMAKE_BUILD_TYPE={build_type}",
         "-DONEFILE_BUILD_TESTS=OFF", *extra])
    run(["cmake", "--build", str(build_dir), "-j2", "--target", *targets])


# The launcher's own sources that the helpers build in, so that they decode with the launcher's
# allocator and write and remove with its directory code.
LAUNCHER_SOURCES = {
    "decoder": ["payload/decoder_memory.cpp"],
    "files": ["fs/create_directory.cpp", "fs/remove_directory.cpp", "fs/top_directory.cpp",
              "paths/path_buffer.cpp", "errors/errors.cpp", "errors/error_text.cpp"],
}


def compile_helper(out_dir, source, output, flags, libraries=(), sources=()):
    """Compiles one helper from bench/, with some of the launcher's sources, unless it is newer
    than every one of them."""
    target = out_dir / output
    paths = [BENCH / source, *(REPO / "src" / s for s in sources)]
    headers = [h for s in sources for h in (REPO / "src" / s).parent.glob("*.h")]
    if target.exists() and all(target.stat().st_mtime >= p.stat().st_mtime
                               for p in paths + headers):
        return target
    compiler = "g++" if source.endswith(".cpp") else "gcc"
    standard = ["-std=c++20"] if compiler == "g++" else []
    include = ["-D_GNU_SOURCE", "-I", str(REPO / "src")] if sources else []
    run([compiler, *standard, *flags, *WARNINGS, *include, *map(str, paths), *libraries,
         "-o", str(target)])
    return target


def build_tools(build_dir):
    release = build_dir / "release"
    build_project(release, "Release", ["launcher", "onefile"])
    helpers = build_dir / "helpers"
    helpers.mkdir(parents=True, exist_ok=True)
    zstd_archive = run(["gcc", "-print-file-name=libzstd.a"]).strip()
    return Tools(
        launcher=release / "launcher",
        onefile=release / "onefile",
        measure=compile_helper(helpers, "measure.cpp", "measure", ["-O2"]),
        floor=compile_helper(helpers, "floor.c", "floor", ["-O2"]),
        decode_only=compile_helper(helpers, "decode_only.cpp", "decode_only", ["-O2"],
                                   [zstd_archive], LAUNCHER_SOURCES["decoder"]),
        write_only=compile_helper(helpers, "write_only.cpp", "write_only", ["-O2"],
                                  sources=LAUNCHER_SOURCES["files"]),
        write_threads=compile_helper(helpers, "write_threads.c", "write_threads",
                                     ["-O2", "-pthread"]),
        trivial=compile_helper(helpers, "trivial.c", "trivial", ["-O2", "-static", "-s"]),
        python_entry=compile_helper(helpers, "python_entry.c", "python_entry",
                                    ["-O2", "-static", "-s"]),
    )
