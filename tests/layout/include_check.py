#!/usr/bin/env python3
"""Checks that every quoted #include in src/ and app/ points down the module order.

Each folder of src/ is one module. A file may include its own module's headers and those of the
modules its row below allows; anything else (a module above it or beside it, or a header outside
every module folder) fails, naming the file and line. A new module needs a row here. A module's
internal.hpp holds the steps behind its face, for its own files and its tests (not checked here):
no other module includes it.

usage: include_check.py <source root>
"""
import re
import sys
from pathlib import Path

BASE = {"runtime", "protocol", "core"}
SERVICES = BASE | {"config", "deviceauth"}
ENGINE_SIDE = SERVICES | {"hardware", "zivodov"}
JOB_MODULES = ENGINE_SIDE | {"model_plan", "asr_stream", "graph", "plugins", "zundra"}

# module -> the other modules it may include
ALLOWED = {
    "runtime": set(),
    "protocol": {"runtime"},
    "core": {"runtime", "protocol"},
    "config": BASE,
    "deviceauth": BASE,
    "hardware": SERVICES,
    "zivodov": SERVICES | {"hardware"},
    "model_plan": ENGINE_SIDE,
    "asr_stream": ENGINE_SIDE,
    "graph": ENGINE_SIDE,
    "plugins": ENGINE_SIDE,
    "zundra": ENGINE_SIDE,
    "agent": JOB_MODULES,
    "zundra_supervisor": JOB_MODULES,
    # The desktop webview knows the backend only through the shell seam in core.
    "shell": BASE,
    # The only user of shell/.
    "node": JOB_MODULES | {"agent", "zundra_supervisor", "shell"},
    "app": {"node"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc", ".inc", ".in"}


def check(root: Path) -> list[str]:
    problems = []
    files = [p for d in ("src", "app") for p in sorted((root / d).rglob("*"))
             if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    for path in files:
        rel = path.relative_to(root)
        module = rel.parts[1] if rel.parts[0] == "src" else "app"
        if rel.parts[0] == "src" and len(rel.parts) < 3:
            problems.append(f"{rel}: source file outside every module folder")
            continue
        if module not in ALLOWED:
            problems.append(f"{rel}: module '{module}' has no row in {Path(__file__).name}")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = m.group(1)
            target = header.split("/", 1)[0] if "/" in header else None
            if target is None:
                problems.append(f"{rel}:{number}: #include \"{header}\" names no module folder")
            elif target != module and target not in ALLOWED[module]:
                problems.append(f"{rel}:{number}: {module} may not include \"{header}\" "
                                f"({target} is not below {module})")
            elif target != module and header.endswith("/internal.hpp"):
                problems.append(f"{rel}:{number}: {module} may not include \"{header}\" "
                                f"(the internal header of {target}; include its face)")
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(Path(sys.argv[1]))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the module order", file=sys.stderr)
        return 1
    print("includes follow the module order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
