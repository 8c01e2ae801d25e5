#!/usr/bin/env python3
"""The file list is the architecture: every file of src/ includes only files
of modules listed below its own in the library's source list of
CMakeLists.txt (top floor first), so no module calls up and none calls in a
circle. Prints each include that goes up or sideways and exits 1 if any."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
cmake = (root / "CMakeLists.txt").read_text()
listing = re.search(r"add_library\(poscore STATIC(.*?)\)", cmake, re.S).group(1)
# A module is its .cpp and .h; a module of a header alone is listed by its .h.
floors = [name for name in re.findall(r"src/(\w+)\.(?:cpp|h)", listing)]
floor = {module: at for at, module in enumerate(floors)}  # 0 is the top

faults = []
for path in sorted((root / "src").glob("*.[ch]*")):
    module = path.stem
    if module == "pos":  # the one-line main stands above everything
        continue
    if module not in floor:
        faults.append(f"{path.name}: not in the library's source list")
        continue
    for included in re.findall(r'^#include "(\w+)\.h"', path.read_text(), re.M):
        if included == module:
            continue
        if included not in floor:
            faults.append(f"{path.name}: includes {included}.h, which is not in the source list")
        elif floor[included] <= floor[module]:
            faults.append(f"{path.name}: includes {included}.h, which is not below it")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
