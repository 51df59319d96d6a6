#!/usr/bin/env python3
"""Fails when code under src/ or app/ outside src/runtime/ does by hand what runtime does for it,
naming file:line of each:
  - reads a clock directly (`std::chrono::steady_clock::now()` and the like): time goes through a
    runtime::Clock, so that a test can hand in its own;
  - keeps a process-wide retry unit (`g_retry_unit`, `set_retry_unit`): it is a parameter;
  - computes SHA-256 itself (OpenSSL's digest calls): runtime/digest.hpp;
  - carries a Base64 alphabet or decoder of its own: runtime/base64.hpp.

Usage: runtime_helpers.py [project root]
"""
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no cache folder in the source tree
from co_await_conditions import blank_comments_and_literals, report, source_files  # noqa: E402

# (pattern on the code with comments and literals blanked, what to say)
CODE_RULES = [
    (re.compile(r"::\s*now\s*\("), "reads a clock directly; use a runtime::Clock (the services' clock or one handed in)"),
    (re.compile(r"\b(g_retry_unit|set_retry_unit)\b"), "a process-wide retry unit; pass the unit as a parameter"),
    (re.compile(r"\b(EVP_sha256|EVP_Digest\w*|SHA256(_\w+)?)\s*\("), "SHA-256 by hand; use runtime/digest.hpp"),
    (re.compile(r"\b(EVP_(En|De)codeBlock|EVP_(En|De)code(Init|Update|Final)|BIO_f_base64)\s*\("),
     "Base64 by hand; use runtime/base64.hpp"),
    (re.compile(r"\w*base64\w*_value\s*\(|\bsextet\s*\("), "a Base64 decoder by hand; use runtime/base64.hpp"),
]
# Looked for in the raw text: a Base64 alphabet is a string literal.
ALPHABET = re.compile(r"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")


def violations(text):
    """(line, what) of each hand-made helper in `text`."""
    code = blank_comments_and_literals(text)
    found = []
    for pattern, what in CODE_RULES:
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, what))
    for m in ALPHABET.finditer(text):
        found.append((text.count("\n", 0, m.start()) + 1, "a Base64 alphabet; use runtime/base64.hpp"))
    return sorted(set(found))


def self_check():
    bad = [
        "auto t = std::chrono::steady_clock::now();",
        "auto t = std::chrono::system_clock :: now ();",
        "runtime::SystemTime now = std::chrono::system_clock::now());",
        "std::chrono::milliseconds g_retry_unit{250};",
        "graph::set_retry_unit(std::chrono::milliseconds(1));",
        "EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);",
        "SHA256(data, n, out);",
        "EVP_EncodeBlock(out, in, n);",
        'constexpr std::string_view k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";',
        "int v = base64url_value(c);",
    ]
    good = [
        "const auto t = app.clock->steady_now();",
        "auto now = clock.now();",
        "// std::chrono::steady_clock::now() in a comment",
        'log("steady_clock::now()");',
        "runtime::digest::sha256_hex(bytes);",
        "runtime::base64::encode(bytes);",
        "client.retry_unit * attempt",
        "std::string sha256; a.sha256 = b;",
    ]
    for snippet in bad:
        assert violations(snippet), "not caught: " + snippet
    for snippet in good:
        assert not violations(snippet), "caught wrongly: " + snippet


def main():
    self_check()
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
    runtime = root / "src" / "runtime"
    bad = []
    for top in ("src", "app"):
        for path in source_files(root / top):
            if runtime in path.parents:
                continue
            for line, what in violations(path.read_text(encoding="utf-8", errors="replace")):
                bad.append(f"{path}:{line}: {what}")
    return report(bad, "hand-made runtime helpers",
                  f"no direct clock reads, global retry unit, SHA-256 or Base64 outside {runtime}")


if __name__ == "__main__":
    sys.exit(main())
