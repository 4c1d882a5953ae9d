#!/usr/bin/env python3
"""The process table: pid, name, state and resident pages of every process (a few kilobytes
that change from one collection to the next)."""
import json
import os
import sys


def main():
    out_dir = sys.argv[1]
    procs = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        rest = stat[stat.rfind(")") + 2:].split()
        procs.append({"pid": int(name), "comm": comm, "state": rest[0], "rss_pages": int(rest[21])})
    procs.sort(key=lambda p: p["pid"])
    with open(os.path.join(out_dir, "processes.json"), "w") as f:
        json.dump({"count": len(procs), "processes": procs}, f)


if __name__ == "__main__":
    main()
