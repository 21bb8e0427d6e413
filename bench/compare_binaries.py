#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Two agent binaries side by side on this host: CPU per cycle and memory.

Each binary runs against its own loopback demo collector (plain HTTP) at the
same time, so both meet the same host and the same load; after CYCLES reports
each, its processor time (utime + stime from /proc/PID/stat, the first cycle
left out) per cycle and its VmRSS, VmHWM and RssAnon are printed, with the
second binary's figures as a ratio of the first's. Used to compare the
portable binary (static libstdc++, libcurl and OpenSSL) with the
distribution's build.

    compare_binaries.py COLLECTOR BINARY_A BINARY_B [CYCLES]   (default 12)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

collector, first, second = sys.argv[1:4]
cycles = int(sys.argv[4]) if len(sys.argv) > 4 else 12
ticks = os.sysconf("SC_CLK_TCK")
scratch = tempfile.mkdtemp()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def status(pid):
    text = open(f"/proc/{pid}/status").read()
    return {k: int(re.search(rf"^{k}:\s+(\d+)", text, re.M).group(1)) / 1024 for k in ("VmRSS", "VmHWM", "RssAnon")}


runs = []
for index, binary in enumerate((first, second)):
    out = os.path.join(scratch, f"collector{index}")
    col = subprocess.Popen([collector, "--listen", "127.0.0.1:0"], stdout=open(out, "w"), stderr=subprocess.STDOUT)
    for _ in range(100):
        m = re.search(r"^Listening on (\S+)", open(out).read(), re.M)
        if m:
            break
        time.sleep(0.1)
    url = m.group(1).rstrip("/")
    url = url if url.endswith("/api/report") else url + "/api/report"
    agent = subprocess.Popen([binary, url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runs.append({"binary": binary, "collector": col, "agent": agent, "out": out})


def delivered(run):
    return sum(1 for line in open(run["out"]) if line.startswith("report "))


deadline = time.monotonic() + 10 * cycles + 30
while time.monotonic() < deadline and any(delivered(r) < 1 for r in runs):
    time.sleep(0.05)
for r in runs:
    r["start_cpu"], r["start_count"] = cpu_seconds(r["agent"].pid), delivered(r)
while time.monotonic() < deadline and any(delivered(r) < r["start_count"] + cycles for r in runs):
    time.sleep(0.05)
for r in runs:
    n = delivered(r) - r["start_count"]
    r["cpu_ms"] = (cpu_seconds(r["agent"].pid) - r["start_cpu"]) * 1000 / max(n, 1)
    r["cycles"] = n
    r["mem"] = status(r["agent"].pid)
    r["agent"].send_signal(signal.SIGTERM)
    r["agent"].wait(timeout=30)
    r["collector"].kill()
    r["collector"].wait()

a, b = runs
print(f"{'':24}{'A':>12}{'B':>12}{'B / A':>10}")
print(f"{'cycles measured':24}{a['cycles']:>12}{b['cycles']:>12}")
print(f"{'CPU ms / cycle':24}{a['cpu_ms']:>12.2f}{b['cpu_ms']:>12.2f}{b['cpu_ms'] / max(a['cpu_ms'], 1e-9):>9.2f}x")
for key in ("VmRSS", "VmHWM", "RssAnon"):
    print(f"{key + ' (MiB)':24}{a['mem'][key]:>12.3f}{b['mem'][key]:>12.3f}{b['mem'][key] / a['mem'][key]:>9.2f}x")
print(f"A: {a['binary']}\nB: {b['binary']}")
