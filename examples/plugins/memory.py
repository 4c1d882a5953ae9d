#!/usr/bin/env python3
"""Memory and swap totals, from /proc/meminfo."""
import json
import os
import sys

KEYS = {"MemTotal": "total", "MemAvailable": "available", "SwapTotal": "swap_total", "SwapFree": "swap_free"}


def main():
    out_dir = sys.argv[1]
    doc = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, rest = line.split(":", 1)
            if name in KEYS:
                doc[KEYS[name] + "_bytes"] = int(rest.split()[0]) * 1024
    with open(os.path.join(out_dir, "memory.json"), "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main()
