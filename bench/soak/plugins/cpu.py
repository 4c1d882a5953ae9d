#!/usr/bin/env python3
"""Processor time counters and load, from /proc/stat and /proc/loadavg."""
import json
import os
import sys


def main():
    out_dir = sys.argv[1]
    cpus = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0].startswith("cpu"):
                cpus[fields[0]] = [int(x) for x in fields[1:]]
    doc = {"cpus": cpus, "load": list(os.getloadavg())}
    with open(os.path.join(out_dir, "cpu.json"), "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main()
