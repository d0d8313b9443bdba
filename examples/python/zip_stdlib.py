"""Writes a standard library as one zip of bytecode, for a packed interpreter.

Usage: python3 zip_stdlib.py STDLIB ZIP

The interpreter imports from lib/pythonXY.zip under its prefix before anything else, so the
modules go there as bytecode: one file to unpack instead of a thousand, and about half the
bytes of sources and bytecode together. The bytecode is checked by neither time nor hash
(the unpacked zip never changes), and the zip is stored uncompressed, which leaves the
compression to onefile, across all of it. Run it with the interpreter that is packed: the
bytecode is that interpreter's own.

Left out: what an application does not run (the tests, the IDE, Tk, the bundled
installers, the static library for embedding, installed packages), and lib-dynload, whose
extension modules cannot be loaded from a zip and are packed as files.
"""
import os
import py_compile
import sys
import tempfile
import zipfile

LEFT_OUT = {"test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3",
            "site-packages", "dist-packages", "lib-dynload"}


def left_out(relative_dir, name):
    if name == "__pycache__":
        return True
    return relative_dir == "" and (name in LEFT_OUT or name.startswith("config-"))


def add(archive, member, data):
    """Stores data under member with a fixed time, so that the zip is the same every time."""
    info = zipfile.ZipInfo(member, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)


def bytecode(source, name, scratch):
    py_compile.compile(source, cfile=scratch, dfile=name, doraise=True,
                       invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    with open(scratch, "rb") as compiled:
        return compiled.read()


def main(stdlib, zip_path):
    with tempfile.TemporaryDirectory() as scratch_dir, \
            zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as archive:
        scratch = os.path.join(scratch_dir, "module.pyc")
        for directory, subdirs, files in os.walk(stdlib):
            relative_dir = os.path.relpath(directory, stdlib)
            relative_dir = "" if relative_dir == "." else relative_dir
            subdirs[:] = sorted(d for d in subdirs if not left_out(relative_dir, d))
            for name in sorted(files):
                if left_out(relative_dir, name) or name.endswith(".pyc"):
                    continue
                path = os.path.join(directory, name)
                member = os.path.join(relative_dir, name)
                if name.endswith(".py"):
                    add(archive, member + "c", bytecode(path, member, scratch))
                else:
                    with open(path, "rb") as data:
                        add(archive, member, data.read())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
