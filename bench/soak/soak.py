#!/usr/bin/env python3
"""Soak run of the service: `ferrowick run` with a two-second tick, the three plugins of
bench/soak/plugins, the loopback sender and a vacuum pass every 10 s, for DURATION seconds
(default 1800). Every INTERVAL seconds (default 10) it samples the service's resident memory
(VmRSS), its open descriptors (/proc/<pid>/fd), its threads, the spool (bytes and files, the
temporary directory included), the database (state.db with its -wal and -shm files) and the
service's own counters from /metrics, into <out>/samples.csv. At the end it stops the service
with SIGTERM and prints, for each series, start/end/min/max, the least-squares slope per hour
over the whole run and over its second half, the second half's median slope, and whether the
series stayed flat.

    bench/soak/soak.py --binary build-bench/ferrowick [--duration 1800] [--interval 10]
                       [--out build-bench/soak]

Exit status 0 when every series is flat and the service ended cleanly, 1 otherwise.

The report period is the shortest the validation allows (one tick, 2 s). A tick collects only
when at least one report period has passed since the previous collection's time; both are read
from the wall clock a few milliseconds after the timer fires, so roughly every other tick that
follows a collection falls a hair short and is skipped. The summary shows the ticks fired and
skipped and the collections per minute actually reached.

Acknowledged reports are deleted by every vacuum pass, and run records after two minutes
(`ferrowick_runs_retention`), so the outbox keeps a bounded amount in steady state. The first
minutes are a warm-up: the write-ahead log fills to SQLite's automatic checkpoint size (about
4 MiB) within about three minutes and is then reused from its start, and the memory allocator's
per-thread arenas reach their working size; a run shorter than about six minutes ends inside it and
reports growth. The store's connection is reopened every 30 minutes, which removes the log.
"""
import argparse
import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

CONFIG = """\
[scheduler]
report_period = "2s"
max_parallel_scripts = 3
per_script_timeout = "1m"

[builder]
preliminary_dir = "{state}/work/preliminary"
final_dir = "{state}/work/final"

[outbox]
spool_dir = "{state}/spool/"
vacuum_interval = "10s"
ferrowick_runs_retention = "2m"
dead_letter_retention = "5m"

[operator]
socket_path = "{state}/control.sock"

[sender]
kind = "loopback"
idle_poll = "1s"

[plugins]
scripts_dir = "{plugins}"
python_bin = "/usr/bin/python3"

[metrics]
enabled = true
listen_addr = "127.0.0.1:{port}"

[logging]
level = "info"
format = "text"
"""

# What counts as flat: the second half's median slope (per hour; the median of the slopes between
# every two of its samples) may not exceed these. A leak, a little each collection, moves the
# median as much as it moves the least-squares slope; a single step late in the run (the memory
# allocator taking another 100 KiB or so for good, or a sample that catches 2 archives in the
# spool) moves only the latter. A leak of one descriptor, one spool file or one database page per
# collection (over a thousand per hour at the rate this run reaches) is far above them.
TOLERANCE_PER_HOUR = {
    "rss_kib": 1024,          # 1 MiB an hour
    "rss_anon_kib": 1024,     # of which the process's own memory (heap, stacks)
    "rss_file_kib": 1024,     # and the pages of the binary and its libraries touched so far
    "fds": 2,
    "threads": 2,
    "spool_bytes": 256 * 1024,  # a few archives' worth of sampling noise (0 to 2 archives present)
    "spool_files": 4,
    "db_bytes": 256 * 1024,   # main file + WAL + shared-memory index
}
SERIES = list(TOLERANCE_PER_HOUR)

COLUMNS = ["t_s", "rss_kib", "rss_anon_kib", "rss_file_kib", "fds", "threads", "spool_bytes", "spool_files", "db_bytes", "db_main_bytes",
           "db_wal_bytes", "db_shm_bytes", "ticks_fired", "ticks_skipped", "ticks_other", "runs_enqueued",
           "claims", "acks", "dead_lettered", "vacuumed_acked", "vacuumed_runs", "pending", "dead_letters",
           "load1"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def tree_size(root):
    total = files = 0
    for dirpath, _, names in os.walk(root):
        for n in names:
            try:
                st = os.lstat(os.path.join(dirpath, n))
            except FileNotFoundError:
                continue  # removed while walking
            total += st.st_size
            files += 1
    return total, files


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


METRIC_LINE = re.compile(r'^([a-z_]+)(\{[^}]*\})?\s+([0-9.eE+-]+)$')


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        m = METRIC_LINE.match(line)
        if m:
            values[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return values


def labelled_sum(values, name, exclude_labels=()):
    total = 0.0
    for k, v in values.items():
        if k == name or k.startswith(name + "{"):
            if not any(lbl in k for lbl in exclude_labels):
                total += v
    return total


def sample(pid, state, port, t0):
    st = proc_status(pid)
    fds = len(os.listdir("/proc/%d/fd" % pid))
    spool_bytes, spool_files = tree_size(os.path.join(state, "spool"))
    db = os.path.join(state, "state.db")
    main, wal, shm = file_size(db), file_size(db + "-wal"), file_size(db + "-shm")
    m = scrape(port)
    tick = "ferrowick_scheduler_tick_total"
    return {
        "t_s": round(time.monotonic() - t0, 1),
        "rss_kib": int(st["VmRSS"].split()[0]),
        "rss_anon_kib": int(st["RssAnon"].split()[0]),
        "rss_file_kib": int(st["RssFile"].split()[0]),
        "fds": fds,
        "threads": int(st["Threads"]),
        "spool_bytes": spool_bytes,
        "spool_files": spool_files,
        "db_bytes": main + wal + shm,
        "db_main_bytes": main,
        "db_wal_bytes": wal,
        "db_shm_bytes": shm,
        "ticks_fired": int(m.get(tick + '{result="fired"}', 0)),
        "ticks_skipped": int(m.get(tick + '{result="skipped_period"}', 0)),
        "ticks_other": int(labelled_sum(m, tick, ('"fired"', '"skipped_period"'))),
        "runs_enqueued": int(m.get('ferrowick_ferrowick_runs_total{status="Enqueued"}', 0)),
        "claims": int(labelled_sum(m, "ferrowick_claim_total")),
        "acks": int(m.get("ferrowick_ack_total", 0)),
        "dead_lettered": int(labelled_sum(m, "ferrowick_dead_lettered_total")),
        "vacuumed_acked": int(m.get('ferrowick_vacuum_total{kind="acked"}', 0)),
        "vacuumed_runs": int(m.get('ferrowick_vacuum_total{kind="ferrowick_runs"}', 0)),
        "pending": int(m.get('ferrowick_queue_depth{status="Pending"}', 0)),
        "dead_letters": int(m.get('ferrowick_queue_depth{status="DeadLetter"}', 0)),
        "load1": os.getloadavg()[0],
    }


def slope_per_hour(ts, ys):
    """Least-squares slope of ys over ts (seconds), per hour, with its standard error."""
    n = len(ts)
    if n < 3:
        return float("nan"), float("nan")
    mt, my = sum(ts) / n, sum(ys) / n
    sxx = sum((t - mt) ** 2 for t in ts)
    b = sum((t - mt) * (y - my) for t, y in zip(ts, ys)) / sxx
    a = my - b * mt
    resid = sum((y - a - b * t) ** 2 for t, y in zip(ts, ys))
    se = (resid / (n - 2) / sxx) ** 0.5
    return b * 3600, se * 3600


def median_slope_per_hour(ts, ys):
    """Median of the slopes between every two samples, per hour (the Theil-Sen estimate)."""
    slopes = sorted((ys[j] - ys[i]) / (ts[j] - ts[i])
                    for i in range(len(ts)) for j in range(i + 1, len(ts)) if ts[j] > ts[i])
    if not slopes:
        return float("nan")
    mid = len(slopes) // 2
    median = slopes[mid] if len(slopes) % 2 else (slopes[mid - 1] + slopes[mid]) / 2
    return median * 3600


def summarise(rows, duration):
    ts = [r["t_s"] for r in rows]
    half = ts[0] + (ts[-1] - ts[0]) / 2
    second = [r for r in rows if r["t_s"] >= half]
    lines = []
    flat_all = True
    header = "%-12s %12s %12s %12s %12s %14s %14s %14s %14s %10s  %s" % (
        "series", "start", "end", "min", "max", "slope/h", "slope/h 2nd", "(std err)", "median/h 2nd", "tol/h",
        "verdict")
    lines.append(header)
    for name in SERIES:
        ys = [r[name] for r in rows]
        whole, _ = slope_per_hour(ts, ys)
        late_ts, late_ys = [r["t_s"] for r in second], [r[name] for r in second]
        late, late_se = slope_per_hour(late_ts, late_ys)
        median = median_slope_per_hour(late_ts, late_ys)
        tol = TOLERANCE_PER_HOUR[name]
        flat = median <= tol
        flat_all = flat_all and flat
        lines.append("%-12s %12d %12d %12d %12d %14.1f %14.1f %14.1f %14.1f %10d  %s" % (
            name, ys[0], ys[-1], min(ys), max(ys), whole, late, late_se, median, tol, "flat" if flat else "GROWS"))
    first, last = rows[0], rows[-1]
    span_min = (last["t_s"] - first["t_s"]) / 60
    fired = last["ticks_fired"]
    skipped = last["ticks_skipped"]
    lines.append("")
    lines.append("samples %d over %.1f min (asked %d s)" % (len(rows), span_min, duration))
    lines.append("ticks: %d fired, %d skipped by the report-period gate, %d other; %.1f collections a minute "
                 "(%.0f%% of the ticks collected)" % (
                     fired, skipped, last["ticks_other"], (fired - first["ticks_fired"]) / span_min if span_min else 0,
                     100.0 * fired / max(1, fired + skipped + last["ticks_other"])))
    lines.append("reports enqueued %d, claims %d, acks %d, dead-lettered %d; vacuum removed %d acked reports "
                 "and %d run records" % (last["runs_enqueued"], last["claims"], last["acks"], last["dead_lettered"],
                                         last["vacuumed_acked"], last["vacuumed_runs"]))
    loads = [r["load1"] for r in rows]
    lines.append("machine load (1 min): mean %.2f, min %.2f, max %.2f; %d processors" % (
        sum(loads) / len(loads), min(loads), max(loads), os.cpu_count()))
    return lines, flat_all


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default="build-bench/ferrowick")
    ap.add_argument("--duration", type=int, default=int(os.environ.get("DURATION", "1800")))
    ap.add_argument("--interval", type=float, default=10.0)
    ap.add_argument("--out", default=None, help="default: soak/ beside the binary")
    args = ap.parse_args()

    binary = os.path.abspath(args.binary)
    out = os.path.abspath(args.out or os.path.join(os.path.dirname(binary), "soak"))
    state = os.path.join(out, "state")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(state)
    port = free_port()
    cfg_path = os.path.join(out, "ferrowick.toml")
    with open(cfg_path, "w") as f:
        f.write(CONFIG.format(state=state, plugins=os.path.join(HERE, "plugins"), port=port))

    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QOZ_TICK_INTERVAL_SECS": "2", "NO_COLOR": "1"}
    # A host without a machine identity (a bare container) still gets a stable one.
    if not os.path.exists("/etc/machine-id") or os.path.getsize("/etc/machine-id") == 0:
        env["QOZ_HOST_UUID"] = os.environ.get("QOZ_HOST_UUID", "000000000000400080000000000000d4")
    subprocess.run([binary, "config", "validate", "--file", cfg_path], env=env, check=True)

    log_path = os.path.join(out, "ferrowick.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([binary, "--config", cfg_path, "run"], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 30
        while "ferrowick.daemon: ready" not in open(log_path).read():
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("the service did not become ready; see " + log_path)
            time.sleep(0.1)
        print("soak: pid %d, %d s, a sample every %g s, samples in %s" % (
            proc.pid, args.duration, args.interval, os.path.join(out, "samples.csv")), flush=True)

        rows = []
        t0 = time.monotonic()
        with open(os.path.join(out, "samples.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=COLUMNS)
            w.writeheader()
            k = 0
            while True:
                if proc.poll() is not None:
                    sys.exit("the service ended during the soak (status %d); see %s" % (proc.returncode, log_path))
                row = sample(proc.pid, state, port, t0)
                rows.append(row)
                w.writerow(row)
                f.flush()
                if k % 18 == 0:
                    print("  t=%5.0fs rss=%d KiB fds=%d spool=%d B/%d files db=%d B fired=%d acks=%d" % (
                        row["t_s"], row["rss_kib"], row["fds"], row["spool_bytes"], row["spool_files"],
                        row["db_bytes"], row["ticks_fired"], row["acks"]), flush=True)
                k += 1
                next_t = t0 + k * args.interval
                if next_t - t0 > args.duration:
                    break
                time.sleep(max(0.0, next_t - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()

    lines, flat = summarise(rows, args.duration)
    lines.append("service exit status %d after SIGTERM" % proc.returncode)
    errors = sum(1 for line in open(log_path) if " ERROR " in line or " WARN " in line)
    lines.append("warnings and errors in the log: %d (%s)" % (errors, log_path))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(text + "\n")
    sys.exit(0 if flat and proc.returncode == 0 else 1)


if __name__ == "__main__":
    main()
