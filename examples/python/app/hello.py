"""The packed application: shows where its interpreter and modules come from."""
import json
import os
import sys

import _json  # a C extension module, loaded from the packed lib-dynload

unpacked_in = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
print(f"Hello from Python {sys.version.split()[0]}.")
print(f"unpacked in: {unpacked_in}")
print(f"sys.prefix: {sys.prefix}")
print(f"json from: {json.__file__}")
print(f"_json from: {_json.__file__}")
print(f"sys.path outside the unpack directory: "
      f"{[p for p in sys.path if not p.startswith(unpacked_in + '/')]}")
print(f"arguments: {json.dumps(sys.argv[1:])}")
