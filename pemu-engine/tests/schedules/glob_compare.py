#!/usr/bin/python3
"""Holds engine-probe's file patterns against Python's fnmatch, for patterns
made of "*", "?" and plain characters only (fnmatch's brackets and our
braces and commas are left out).

Usage: glob_compare.py ENGINE_PROBE
"""
import fnmatch
import random
import subprocess
import sys

ALPHABET = "ab.xY\u00e9\u65e5-_ "


def main():
    probe = sys.argv[1]
    rng = random.Random(46)
    failures = []
    total = 0
    for _ in range(300):
        pattern = "".join(rng.choice(ALPHABET + "*?*?") for _ in range(rng.randint(1, 7))).strip()
        if not pattern:
            continue
        names = ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 8))) for _ in range(20)]
        out = subprocess.run([probe, "glob", pattern] + names, capture_output=True, text=True, check=True)
        ours = out.stdout.split("\n")[:-1]
        for name, got in zip(names, ours):
            total += 1
            want = fnmatch.fnmatchcase(name.lower(), pattern.lower())
            if (got == "true") != want:
                failures.append("%r against %r: probe %s, fnmatch %s" % (pattern, name, got, want))
        if len(ours) != len(names):
            failures.append("%r: probe printed %d results for %d names" % (pattern, len(ours), len(names)))
    for f in failures[:20]:
        print(f)
    print("compared %d, differing %d" % (total, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
