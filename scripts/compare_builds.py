#!/usr/bin/env python3
"""Shows that two builds of the tool behave alike on the same source folders.

    python3 scripts/compare_builds.py BEFORE AFTER FOLDER... [-- OPTION...]

Each build runs on each folder, by default and with --scrub (and with the OPTIONs given), into
an output folder of its own. The two runs must give the same exit status, the same log and the
same standard error (timestamps, paths of the output folder and process ids aside), the same
transfers_info.json files, and copies whose cells are alike: a cell one build left as the
source has it the other left too, and a cell one build changed the other changed to a value of
the same type and shape (runs of letters, digits and "+/=" taken as one, so that two random
fakes of one kind compare equal). Prints one line per run and every difference; exits 1 on any.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

TIMESTAMP = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] ", re.M)
PROCESS = re.compile(r"incomplete-\d+")


def run(tool, folder, options, output):
    result = subprocess.run([tool, "--no-progress", "-o", output, *options, folder],
                            capture_output=True, text=True, errors="replace")
    log_path = os.path.join(output, "output.log")
    log = open(log_path, encoding="utf-8", errors="replace").read() if os.path.exists(log_path) else ""

    def plain(text):
        return PROCESS.sub("incomplete-PID", TIMESTAMP.sub("", text.replace(output, "OUT")))

    return result.returncode, plain(log), plain(result.stderr), plain(result.stdout)


def shape(value):
    if isinstance(value, bytes):
        return ("blob", len(value) > 0)
    if isinstance(value, str):
        # Random fakes draw letters, digits and base64's "+/=" alike.
        return ("text", re.sub(r"[A-Za-z0-9+/=]+", "w", value))
    return (type(value).__name__,)


def tables(db):
    return [row[0] for row in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")]


def cells(path, table):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    db.text_factory = bytes
    try:
        rows = db.execute(f'SELECT * FROM "{table}" ORDER BY 1').fetchall()
    except sqlite3.Error:
        rows = db.execute(f'SELECT * FROM "{table}"').fetchall()
    db.close()

    def decode(value):
        if isinstance(value, bytes):
            try:
                return value.decode("utf-8")
            except UnicodeDecodeError:
                return value
        return value

    return [[decode(v) for v in row] for row in rows]


def compare_copies(source, before, after, differences, where):
    source_db = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
    names = tables(source_db)
    source_db.close()
    for table in names:
        original, first, second = (cells(p, table) for p in (source, before, after))
        if not (len(original) == len(first) == len(second)):
            differences.append(f"{where}: table '{table}' has {len(first)} rows before, {len(second)} after")
            continue
        for r, (o_row, b_row, a_row) in enumerate(zip(original, first, second)):
            for c, (o, b, a) in enumerate(zip(o_row, b_row, a_row)):
                if (b == o) != (a == o):
                    differences.append(f"{where}: table '{table}', row {r + 1}, column {c + 1}: "
                                       f"{'kept' if b == o else 'changed'} before, {'kept' if a == o else 'changed'} after")
                elif b != o and shape(b) != shape(a):
                    differences.append(f"{where}: table '{table}', row {r + 1}, column {c + 1}: "
                                       f"shape {shape(b)} before, {shape(a)} after")


def files_below(folder, ending):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(ending):
                full = os.path.join(root, name)
                found[os.path.relpath(full, folder)] = full
    return found


def main(argv):
    if "--" in argv:
        cut = argv.index("--")
        argv, extra = argv[:cut], argv[cut + 1:]
    else:
        extra = []
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    before, after, folders = argv[0], argv[1], argv[2:]
    differences = []
    work = tempfile.mkdtemp(prefix="compare-builds-")
    try:
        for folder in folders:
            for options in ([], ["--scrub"]):
                options = options + extra
                where = f"{folder} {' '.join(options) or '(default)'}"
                out_before = os.path.join(work, "before")
                out_after = os.path.join(work, "after")
                for out in (out_before, out_after):
                    shutil.rmtree(out, ignore_errors=True)
                got_before = run(before, folder, options, out_before)
                got_after = run(after, folder, options, out_after)
                for label, b, a in zip(("exit status", "log", "standard error", "standard output"), got_before,
                                       got_after):
                    if b != a:
                        differences.append(f"{where}: the {label} differs")
                infos_before = files_below(out_before, "transfers_info.json")
                infos_after = files_below(out_after, "transfers_info.json")
                if sorted(infos_before) != sorted(infos_after):
                    differences.append(f"{where}: transfers_info.json files differ in where they are")
                for name, path in infos_before.items():
                    if name in infos_after and open(path, "rb").read() != open(infos_after[name], "rb").read():
                        differences.append(f"{where}: {name} differs")
                copies_before = files_below(out_before, ".db")
                copies_after = files_below(out_after, ".db")
                if sorted(copies_before) != sorted(copies_after):
                    differences.append(f"{where}: the copies differ in name or number")
                for name, path in copies_before.items():
                    if name not in copies_after:
                        continue
                    source_name = re.sub(r"\.sanitized\d+\.db$", ".db", name)
                    compare_copies(os.path.join(folder, source_name), path, copies_after[name], differences,
                                   f"{where}: {name}")
                print(f"{where}: exit status {got_before[0]} and {got_after[0]}, {len(copies_before)} copies compared")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for difference in differences:
        print("DIFFERENCE " + difference)
    print("the builds behave alike" if not differences else f"{len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
