"""The packed application: shows where its interpreter and modules come from, uses a few
modules that need shared libraries, and YAML when its package was packed too."""
import hashlib
import json
import os
import sqlite3
import ssl
import sys

try:
    import yaml
except ImportError:
    yaml = None

unpacked_in = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def elsewhere(paths):
    return sorted(p for p in paths if not p.startswith(unpacked_in + "/"))


def mapped_files():
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split()) > 5}


modules = [m.__file__ for m in list(sys.modules.values()) if getattr(m, "__file__", None)]
print(f"Hello from Python {sys.version.split()[0]}.")
print(f"unpacked in: {unpacked_in}")
print(f"sys.prefix: {sys.prefix}")
print(f"sys.path outside the unpack directory: {elsewhere(sys.path)}")
print(f"modules outside the unpack directory: {elsewhere(modules)}")
print(f"files mapped outside the unpack directory: "
      f"{elsewhere(f for f in mapped_files() if f.startswith('/'))}")
print(f"sqlite3: {sqlite3.connect(':memory:').execute('select 6 * 7').fetchone()[0]}")
print(f"ssl: {ssl.create_default_context().protocol.name}")
print(f"sha256: {hashlib.sha256(b'abc').hexdigest()[:16]}")
if yaml is None:
    print("yaml: not packed (examples/python/pack --package DIR adds a package)")
else:
    print(f"yaml: {json.dumps(yaml.safe_load('a: [1, b]'))}, from {yaml.__file__}, "
          f"C extension {yaml.__with_libyaml__}")
print(f"arguments: {json.dumps(sys.argv[1:])}")
