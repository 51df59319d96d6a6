#!/usr/bin/env python3
"""Fails on a C++ file of the project that clang-format would lay out differently."""
import pathlib
import subprocess
import sys

clang_format, root = sys.argv[1], pathlib.Path(sys.argv[2])
folders = ["src", "app", "tests", "bench", "fuzz"]
files = sorted(p for d in folders for p in (root / d).rglob("*")
               if p.suffix in {".cpp", ".hpp", ".h"} and p.is_file())
if not files:
    sys.exit("format_check: no C++ files found under " + str(root))
bad = []
for f in files:
    r = subprocess.run([clang_format, "--dry-run", "--Werror", str(f)], capture_output=True, text=True)
    if r.returncode != 0:
        bad.append(f.relative_to(root))
for f in bad:
    print(f"not formatted: {f}  (clang-format-14 -i {f})")
print(f"format_check: {len(files)} files, {len(bad)} not formatted")
sys.exit(1 if bad else 0)
