#!/usr/bin/env python3
"""Load averages and processor count."""
import json
import os
import sys


def main():
    out_dir = sys.argv[1]
    one, five, fifteen = os.getloadavg()
    with open("/proc/loadavg") as f:
        fields = f.read().split()
    running, total = (int(x) for x in fields[3].split("/"))
    doc = {
        "load_1m": one,
        "load_5m": five,
        "load_15m": fifteen,
        "cpus": os.cpu_count(),
        "tasks_running": running,
        "tasks_total": total,
    }
    with open(os.path.join(out_dir, "load.json"), "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main()
