#!/usr/bin/env python3
"""Space used on every mounted block-device file system."""
import json
import os
import shutil
import sys


def mounts():
    seen = set()
    with open("/proc/mounts") as f:
        for line in f:
            device, point = line.split()[:2]
            if not device.startswith("/dev/") or point in seen:
                continue
            seen.add(point)
            yield device, point.replace("\\040", " ")


def main():
    out_dir = sys.argv[1]
    filesystems = {}
    for device, point in mounts():
        try:
            u = shutil.disk_usage(point)
        except OSError as e:
            print(f"skipping {point}: {e}", file=sys.stderr)
            continue
        filesystems[point] = {
            "device": device,
            "total_bytes": u.total,
            "used_bytes": u.used,
            "free_bytes": u.free,
            "used_fraction": round(u.used / u.total, 4) if u.total else 0.0,
        }
    if "/" not in filesystems:
        u = shutil.disk_usage("/")
        filesystems["/"] = {"device": None, "total_bytes": u.total, "used_bytes": u.used, "free_bytes": u.free,
                            "used_fraction": round(u.used / u.total, 4) if u.total else 0.0}
    with open(os.path.join(out_dir, "disk_usage.json"), "w") as f:
        json.dump({"filesystems": filesystems}, f)


if __name__ == "__main__":
    main()
