#!/usr/bin/env python3
"""Fails when a `co_await` stands inside the parentheses of an if, while, for or switch under the
given folder (default: src/), naming file:line of each. g++ 12 miscompiles such conditions (see
runtime/async.hpp): await into a named local first.

Usage: co_await_conditions.py [folder]
"""
import re
import sys
from pathlib import Path

KEYWORDS = ("if", "while", "for", "switch")
CHAR_PREFIXES = ("u8", "u", "U", "L")


def blank_comments_and_literals(text):
    """The text with comments and string/char literals replaced by spaces (line breaks kept)."""
    out = []
    i, n = 0, len(text)

    def blank(s):
        return "".join(c if c == "\n" else " " for c in s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif c == 'R' and i + 1 < n and text[i + 1] == '"' and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
                                                                  and text[i - 1:i] not in ("u", "U", "L", "8")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(blank(text[i:j]))
            i = j
        elif c == '"' or (c == "'" and is_char_literal(text, i)):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(blank(text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_char_literal(text, i):
    """A quote that opens a char literal, not a digit separator (1'000)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
        j -= 1
    word = text[j:i]
    return word == "" or word in CHAR_PREFIXES


def violations(text):
    """(line, keyword) of each if/while/for/switch whose parentheses hold a co_await."""
    code = blank_comments_and_literals(text)
    found = []
    for m in re.finditer(r"\b(if|while|for|switch)\b(\s+constexpr)?\s*\(", code):
        depth, j = 0, m.end() - 1
        while j < len(code):
            if code[j] == "(":
                depth += 1
            elif code[j] == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        if re.search(r"\bco_await\b", code[m.end():j]):
            found.append((code.count("\n", 0, m.start()) + 1, m.group(1)))
    return found


def self_check():
    bad = [
        "if (co_await f()) x();",
        "if (!co_await rx.changed()) break;",
        "while (co_await rx.changed()) {}",
        "for (auto x : co_await list()) {}",
        "switch (co_await kind()) {}",
        "if constexpr (X) {} else if (a &&\n    co_await b()) {}",
        "if (auto v = co_await f(); v) {}",
    ]
    good = [
        "const bool ok = co_await f();\nif (!ok) return;",
        "if (ready) co_return co_await next();",
        "for (;;) (void)co_await rx.changed();",
        "// if (co_await f()) in a comment\n/* while (co_await g()) */",
        'log("if (co_await f())"); auto s = R"(while (co_await x))";',
        "int n = 1'000'000; if (n) x(); char q = '('; if (q) y();",
        "co_await_count(); if (co_awaited) {}",
    ]
    for snippet in bad:
        assert violations(snippet), "not caught: " + snippet
    for snippet in good:
        assert not violations(snippet), "caught wrongly: " + snippet


def source_files(folder):
    """The C++ files below `folder`, sorted."""
    return [p for p in sorted(folder.rglob("*")) if p.suffix in (".cpp", ".hpp", ".h", ".cc", ".ipp") and p.is_file()]


def report(bad, failure, success):
    """Prints each entry of `bad`, then `failure` (to standard error) or `success`; the exit code."""
    for entry in bad:
        print(entry)
    if bad:
        print(f"{len(bad)} {failure}", file=sys.stderr)
        return 1
    print(success)
    return 0


def main():
    self_check()
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "src")
    bad = []
    for path in source_files(root):
        for line, keyword in violations(path.read_text(encoding="utf-8", errors="replace")):
            bad.append(f"{path}:{line}: co_await inside the parentheses of `{keyword}`; await into a named local first")
    return report(bad, "co_await in a condition", f"no co_await in an if, while, for or switch condition under {root}")


if __name__ == "__main__":
    sys.exit(main())
