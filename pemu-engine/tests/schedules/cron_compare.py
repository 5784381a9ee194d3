#!/usr/bin/python3
"""Holds engine-probe's cron arithmetic against python3-croniter.

Usage: cron_compare.py ENGINE_PROBE [CASES]

Generates cron expressions from a fixed seed, runs each from a random start
in three time zones, and compares the next five occurrences. Cases whose
span crosses a daylight-saving change are skipped (those hours are tested by
hand in the unit tests), and so are day fields that start with "*" but are
not "*" alone, which croniter reads as restricted where classic cron does not.
"""
import random
import subprocess
import sys
from datetime import datetime, timezone

from croniter import croniter
from dateutil import tz as dtz

ZONES = ["UTC", "America/New_York", "Australia/Sydney"]
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]


def piece(rng, lo, hi, names=None):
    kind = rng.randrange(6)
    if kind == 0:
        return "*"
    if kind == 1:
        return "*/%d" % rng.randint(1, max(1, (hi - lo) // 2 + 1))
    a = rng.randint(lo, hi)
    if kind == 2:
        if names and rng.random() < 0.5:
            return names[a - lo]
        return str(a)
    b = rng.randint(a, hi)
    if kind == 3:
        return "%d-%d" % (a, b)
    if kind == 4:
        return "%d-%d/%d" % (a, b, rng.randint(1, 7))
    return ",".join(str(rng.randint(lo, hi)) for _ in range(rng.randint(2, 4)))


def values(p, lo, hi, names):
    out = set()
    for part in p.split(","):
        rng_text, _, step = part.partition("/")
        step = int(step) if step else 1
        if rng_text == "*":
            a, b = lo, hi
        elif "-" in rng_text:
            a, b = (int(x) for x in rng_text.split("-"))
        else:
            a = names.index(rng_text) + lo if names and rng_text in names else int(rng_text)
            b = hi if step != 1 else a
        out.update(range(a, b + 1, step))
    return out


def day_field(rng, lo, hi, names=None):
    # Classic cron and croniter agree on "*" alone and on fields that neither
    # begin with "*" nor cover every value (croniter reads those as "*").
    while True:
        p = piece(rng, lo, hi, names)
        if p == "*":
            return p
        if not p.startswith("*") and values(p, lo, hi, names) != set(range(lo, hi + 1)):
            return p


def expression(rng):
    return " ".join([
        piece(rng, 0, 59),
        piece(rng, 0, 23),
        day_field(rng, 1, 28) if rng.random() < 0.9 else day_field(rng, 1, 31),
        piece(rng, 1, 12, MONTHS),
        day_field(rng, 0, 6, DAYS),
    ])


def main():
    probe = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    rng = random.Random(46)
    compared = skipped = 0
    failures = []
    for n in range(cases):
        expr = expression(rng)
        zone = ZONES[n % len(ZONES)]
        zinfo = dtz.gettz(zone)
        start_ms = rng.randint(1_700_000_000_000, 1_900_000_000_000)
        out = subprocess.run([probe, "cron-next", expr, str(start_ms), "5"], capture_output=True, text=True,
                             env={"TZ": zone}, check=False)
        ours = out.stdout.split()
        start_local = datetime.fromtimestamp(start_ms / 1000, zinfo)
        try:
            it = croniter(expr, start_local.replace(tzinfo=None))
            naive = [it.get_next(datetime) for _ in range(5)]
        except Exception:  # croniter gives up where no date exists
            naive = None
        if naive is None:
            if "none" not in ours:
                failures.append("%s TZ=%s from %d: croniter finds none, probe %s" % (expr, zone, start_ms, ours))
            continue
        theirs_aware = [d.replace(tzinfo=zinfo) for d in naive]
        offsets = {start_local.utcoffset()} | {d.utcoffset() for d in theirs_aware}
        if len(offsets) != 1 or any(not dtz.datetime_exists(d) or dtz.datetime_ambiguous(d) for d in theirs_aware):
            skipped += 1
            continue
        theirs = [str(int(d.timestamp()) * 1000) for d in theirs_aware]
        compared += 1
        if ours != theirs:
            failures.append("%s TZ=%s from %d: probe %s, croniter %s" % (expr, zone, start_ms, ours, theirs))
    for f in failures[:20]:
        print(f)
    print("compared %d, skipped %d, differing %d" % (compared, skipped, len(failures)))
    return 1 if failures or compared < cases // 2 else 0


if __name__ == "__main__":
    sys.exit(main())
