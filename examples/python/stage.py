"""Stages a Python application with the interpreter that runs this script, for onefile pack.

Usage: PYTHON stage.py STAGE APP MAIN [--package PATH]... [--site-packages DIR]...

Writes into the empty directory STAGE:
  python/bin/python3                 the interpreter (sys.executable, links resolved)
  python/lib/pythonXY.zip            its standard library as bytecode (zip_stdlib.py)
  python/lib/pythonX.Y/lib-dynload/  its extension modules
  python/SITE/                       the packages: the interpreter's own site-packages
                                     directory below its prefix (Debian's python3:
                                     lib/python3.11/dist-packages)
  app/                               APP: a directory's contents, or the script itself
and prints two lines: the interpreter's and the script's names below STAGE. MAIN is the
script within an APP directory; for an APP script it is ignored.

The packages and the application are compiled to bytecode that is checked by neither time
nor hash: the launcher gives unpacked files new times, so bytecode checked by time would be
compiled again on every start. __pycache__ directories found in the inputs are left out.
Run it with the interpreter that is packed: the layout and the bytecode are its own.
"""
import compileall
import os
import py_compile
import shutil
import site
import sys
import sysconfig

import zip_stdlib

NO_CACHE = shutil.ignore_patterns("__pycache__")


def fail(message):
    sys.exit(f"pack: {message}")


def standard_library_zip():
    """The name of the zip on the interpreter's own module path (python311.zip)."""
    for path in sys.path:
        if path.endswith(".zip"):
            return os.path.basename(path)
    return "python%d%d.zip" % sys.version_info[:2]


def site_packages(prefix):
    """The directory below PREFIX that site adds last: where a package manager installs."""
    return os.path.relpath(site.getsitepackages([prefix])[-1], prefix)


def stage_interpreter(stage):
    home = os.path.join(stage, "python")
    version = "python%d.%d" % sys.version_info[:2]
    stdlib = sysconfig.get_path("stdlib")
    dynload = os.path.join(home, "lib", version, "lib-dynload")
    os.makedirs(os.path.join(home, "bin"))
    os.makedirs(dynload)
    shutil.copy2(os.path.realpath(sys.executable), os.path.join(home, "bin", "python3"))
    zip_stdlib.main(stdlib, os.path.join(home, "lib", standard_library_zip()))
    # Extension modules, without those that only the standard library's tests use and
    # _tkinter, whose package the zip leaves out (it would bring the X libraries along).
    for name in sorted(os.listdir(os.path.join(stdlib, "lib-dynload"))):
        if name.endswith(".so") and not name.startswith(("_test", "_tkinter")):
            shutil.copy2(os.path.join(stdlib, "lib-dynload", name), dynload)
    return home


def copy_into(source, target):
    """Copies the file or directory SOURCE to TARGET, links as links."""
    if os.path.isdir(source):
        shutil.copytree(source, target, symlinks=True, ignore=NO_CACHE, dirs_exist_ok=True)
    else:
        shutil.copy2(source, target)


def stage_packages(site_dir, packages, site_dirs):
    os.makedirs(site_dir, exist_ok=True)
    for directory in site_dirs:
        if not os.path.isdir(directory):
            fail(f"--site-packages {directory}: not a directory")
        copy_into(directory, site_dir)
    for package in packages:
        if not os.path.exists(package):
            fail(f"--package {package}: no such file or directory")
        copy_into(package, os.path.join(site_dir, os.path.basename(os.path.normpath(package))))


def stage_app(stage, app, main):
    target = os.path.join(stage, "app")
    if os.path.isdir(app):
        copy_into(app, target)
        script = os.path.join("app", main)
    elif os.path.isfile(app):
        os.makedirs(target)
        script = os.path.join("app", os.path.basename(app))
        copy_into(app, os.path.join(stage, script))
    else:
        fail(f"--app {app}: no such file or directory")
    if not os.path.isfile(os.path.join(stage, script)):
        fail(f"--app {app}: no {main} in it (--main names the script to run)")
    return script


def compile_bytecode(stage, name):
    """Compiles what can be below STAGE/NAME, naming the files by NAME, so that the bytecode
    does not depend on where it was staged; a file that does not compile stays source."""
    directory = os.path.join(stage, name)
    if not compileall.compile_dir(directory, ddir=name, quiet=2,
                                  invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH):
        print(f"pack: warning: some files below {directory} did not compile; "
              "they are packed as source", file=sys.stderr)


def main(argv):
    stage, app, main_script = argv[:3]
    options = argv[3:]
    packages = [value for flag, value in zip(options[::2], options[1::2]) if flag == "--package"]
    site_dirs = [value for flag, value in zip(options[::2], options[1::2])
                 if flag == "--site-packages"]
    home = stage_interpreter(stage)
    site_dir = os.path.join(home, site_packages(sys.prefix))
    stage_packages(site_dir, packages, site_dirs)
    script = stage_app(stage, app, main_script)
    compile_bytecode(stage, os.path.relpath(site_dir, stage))
    if os.path.isdir(app):  # a script run as the main one is never read as bytecode
        compile_bytecode(stage, "app")
    print(os.path.join("python", "bin", "python3"))
    print(script)


if __name__ == "__main__":
    main(sys.argv[1:])
