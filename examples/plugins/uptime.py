#!/usr/bin/env python3
"""Host uptime and boot time, from /proc/uptime."""
import json
import os
import sys


def main():
    out_dir = sys.argv[1]
    report_time = int(sys.argv[2].split("=", 1)[1]) if len(sys.argv) > 2 else None
    with open("/proc/uptime") as f:
        up, idle = (float(x) for x in f.read().split()[:2])
    doc = {
        "uptime_seconds": up,
        "idle_seconds": idle,
        "boot_time": int(report_time - up) if report_time is not None else None,
    }
    with open(os.path.join(out_dir, "uptime.json"), "w") as f:
        json.dump(doc, f)
    print(f"up {up:.0f} s")


if __name__ == "__main__":
    main()
