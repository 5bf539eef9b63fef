#!/usr/bin/env python3
"""Lists the free functions declared in mod/ headers that no library source under mod/ calls.

    unused_functions.py [--root DIR] [--allow FILE]     exits 1 when one is not on the allow-list
    unused_functions.py --self-test                     checks the scanner on a small tree

A function counts as called when its name stands in a function body, an initialiser or a default
argument of a .cpp or .hpp under mod/ (tests and benchmarks live elsewhere), other than right
after "." or "->" (a member of another type). Declarations and definitions at namespace scope do
not count. Names are matched, not overloads: one call keeps every overload of the name.
The allow-list holds one name a line, then " # " and why the library does not call it (an entry
point the host calls by name). A listed name that is called, or no longer declared, fails too.
"""

import re
import sys
import tempfile
from pathlib import Path

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "static_assert",
    "operator", "catch", "noexcept", "requires", "alignas", "defined", "__attribute__", "throw",
}


def strip_code(text):
    """The text with comments, string and character literals and preprocessor lines blanked
    (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40]) if c in 'uULR' else None
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if not c.isspace():
            line_start = False
        elif c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


class Scope:
    def __init__(self, kind):
        self.kind = kind  # "namespace", "type", "body" (functions, initialisers, enums, lambdas)


def scan(text):
    """Yields (name, line, where, qualified) for each identifier followed by "(" and for every
    identifier in a body: where is "namespace" at namespace scope outside parentheses, "type"
    directly in a class body, else "body" (a function named without a call counts as used)."""
    code = strip_code(text)
    scopes = []
    paren = 0  # parentheses open at the current brace level (parameter lists, calls)
    paren_stack = []
    pending = []  # the identifiers since the last ";", "{" or "}"
    line = 1
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        m = IDENT.match(code, i)
        if m and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            name = m.group(0)
            j = m.end()
            while j < n and code[j] in " \t\n":
                j += 1
            call = j < n and code[j] == "("
            if name not in KEYWORDS:
                prev = code[:i].rstrip()
                member = prev.endswith(".") or prev.endswith("->")
                qualified = prev.endswith("::")
                where = scopes[-1].kind if scopes else "namespace"
                if paren > 0 and where != "body":
                    where = "body"  # a default argument or an initialiser in a declaration
                if where == "namespace" and "=" in "".join(pending[-1:]):
                    where = "body"
                if not member and (call or where == "body"):
                    yield name, line, where, qualified
            pending.append(name)
            i = m.end()
            continue
        if c == "(":
            paren += 1
        elif c == ")":
            paren = max(0, paren - 1)
        elif c == "=" and paren == 0:
            pending.append("=")
        elif c == ";" and paren == 0:
            pending = []
        elif c == "{":
            words = [w for w in pending if w != "="]
            if "=" in pending or paren > 0:
                kind = "body"
            elif words and words[0] == "namespace" or (words[:2] == ["extern"] and not words[1:]):
                kind = "namespace"
            elif any(w in ("class", "struct", "union") for w in words) and (not scopes or scopes[-1].kind != "body"):
                kind = "type"
            else:
                kind = "body"
            if code[:i].rstrip().endswith('extern ""') or code[:i].rstrip().endswith('extern "C"'):
                kind = "namespace"
            scopes.append(Scope(kind))
            paren_stack.append(paren)
            paren = 0
            pending = []
        elif c == "}":
            if scopes:
                scopes.pop()
                paren = paren_stack.pop()
            pending = []
        i += 1


def declared_functions(header_text):
    """The names of free functions declared or defined at namespace scope of a header."""
    names = set()
    for name, _, where, qualified in scan(header_text):
        if where == "namespace" and not qualified:
            names.add(name)
    return names


def called_names(source_text):
    return {name for name, _, where, _ in scan(source_text) if where == "body"}


def library_files(root):
    mod = root / "mod"
    return sorted(p for p in mod.rglob("*") if p.suffix in (".cpp", ".hpp") and p.is_file())


def find_unused(root):
    declared = {}  # name -> the first header declaring it
    called = set()
    for path in library_files(root):
        text = path.read_text(encoding="utf-8", errors="replace")
        if path.suffix == ".hpp":
            for name in declared_functions(text):
                declared.setdefault(name, path.relative_to(root).as_posix())
        called |= called_names(text)
    return {name: header for name, header in declared.items() if name not in called}, declared


def read_allow_list(path):
    allowed = {}
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        name, sep, reason = text.partition(" # ")
        if not sep or not reason.strip():
            raise SystemExit(f"{path}:{number}: an entry needs ' # ' and its reason")
        allowed[name.strip()] = reason.strip()
    return allowed


def check(root, allow_path):
    unused, declared = find_unused(root)
    allowed = read_allow_list(allow_path) if allow_path.exists() else {}
    failures = []
    for name in sorted(unused):
        if name not in allowed:
            failures.append(f"{unused[name]}: {name} is declared but no library source calls it")
    for name in sorted(allowed):
        if name not in declared:
            failures.append(f"{allow_path.name}: {name} is no longer declared in a mod/ header")
        elif name not in unused:
            failures.append(f"{allow_path.name}: {name} is called by the library now; drop it from the list")
    for line in failures:
        print(line)
    print(f"{len(declared)} functions declared in mod/ headers, {len(unused)} not called, {len(allowed)} allowed")
    return 1 if failures else 0


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "mod" / "a").mkdir(parents=True)
        (root / "mod" / "a" / "a.hpp").write_text(
            "#pragma once\n#include <string>\nnamespace VekMP {\n"
            "// dead_in_comment(1);\n"
            "int used_by_body(int x);\nint dead_one(int x = default_arg());\nint default_arg();\n"
            "struct S { int member_only(); void field(int y); };\n"
            "inline int inline_helper() { return used_by_inline(); }\nint used_by_inline();\n"
            "int used_in_table();\nint only_member_call();\nextern \"C\" int entry_point();\n"
            "namespace inner { bool nested_dead(const std::string& s); }\n"
            "}\n")
        (root / "mod" / "a" / "a.cpp").write_text(
            "#include \"mod/a/a.hpp\"\nnamespace VekMP {\n"
            "int used_by_body(int x) { return x; }\nint dead_one(int x) { return x + 1; }\n"
            "int S::member_only() { return used_by_body(2); }\n"
            "static int (*const kTable[])() = {used_in_table};\n"
            "void g(S& s, S* p) { s.only_member_call(); p->only_member_call(); const char* t = \"dead_one(\"; (void)t; }\n"
            "}\n")
        (root / "allowed.txt").write_text("entry_point # the host looks it up by name\n")
        unused, declared = find_unused(root)
        expected = {"dead_one", "only_member_call", "entry_point", "nested_dead", "inline_helper"}
        problems = []
        if set(unused) != expected:
            problems.append(f"unused {sorted(unused)}, expected {sorted(expected)}")
        for name in ("member_only", "field"):
            if name in declared:
                problems.append(f"{name} is a member, not a free function")
        if check(root, root / "allowed.txt") != 1:
            problems.append("the check passed with unlisted dead functions")
        (root / "allowed.txt").write_text("\n".join(f"{n} # reason" for n in sorted(expected)) + "\n")
        if check(root, root / "allowed.txt") != 0:
            problems.append("the check failed with every dead function allowed")
        (root / "allowed.txt").write_text("\n".join(f"{n} # reason" for n in sorted(expected | {"used_by_body"})) + "\n")
        if check(root, root / "allowed.txt") != 1:
            problems.append("an allowed function that is called passed")
        for p in problems:
            print("self-test:", p)
        return 1 if problems else 0


def main(argv):
    if "--self-test" in argv:
        return self_test()
    root = Path(__file__).resolve().parent.parent.parent
    allow = Path(__file__).resolve().parent / "unused_functions_allowed.txt"
    args = iter(argv)
    for a in args:
        if a == "--root":
            root = Path(next(args))
        elif a == "--allow":
            allow = Path(next(args))
    return check(root, allow)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
