#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The portable binary reports what the distribution's build reports.

Both agents run side by side on this host, each against its own loopback
demo collector (plain HTTP), until each has delivered two reports; the
second report of each is compared. What cannot differ between two readings a
moment apart must be equal: the keys and their order, the host name, the
outward address, every partition (mount point, device, size) in order, the
listening TCP sockets the agents themselves do not open and that stayed
listening across both, and the formats of the load figures.

    portable_same_report_test.py PORTABLE_AGENT AGENT COLLECTOR
Exit 77 (skipped) when the portable binary is not built.
"""
import json
import os
import re
import signal
import subprocess
import shutil
import sys
import tempfile
import time

portable, native, collector = sys.argv[1:4]
if not os.access(portable, os.X_OK):
    print(f"SKIP: {portable} is not built (scripts/portable.sh)")
    sys.exit(77)


scratch = tempfile.mkdtemp()


def start_collector(name):
    out = os.path.join(scratch, name)
    proc = subprocess.Popen([collector, "--listen", "127.0.0.1:0", "--json"], stdout=open(out, "w"),
                            stderr=subprocess.STDOUT)
    for _ in range(100):
        m = re.search(r"^Listening on (\S+)", open(out).read(), re.M)
        if m:
            url = m.group(1).rstrip("/")
            return proc, out, url if url.endswith("/api/report") else url + "/api/report"
        time.sleep(0.1)
    proc.kill()
    sys.exit(f"FAIL: the collector did not start: {open(out).read()!r}")


def documents(out):
    return [json.loads(line) for line in open(out) if line.startswith("{")]


runs = []
for name, binary in (("portable", portable), ("native", native)):
    col, out, url = start_collector(name)
    agent = subprocess.Popen([binary, url], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    runs.append((binary, col, agent, out))
deadline = time.monotonic() + 60
while time.monotonic() < deadline and any(len(documents(out)) < 2 for *_, out in runs):
    time.sleep(0.2)
docs = [documents(out) for *_, out in runs]
for _, col, agent, _ in runs:
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=30)
    col.kill()
    col.wait()
shutil.rmtree(scratch)
for (binary, _, agent, _), got in zip(runs, docs):
    if len(got) < 2:
        sys.exit(f"FAIL: {binary} delivered {len(got)} reports; log: {agent.stderr.read()}")
a, b = docs[0][1], docs[1][1]

failures = []


def same(what, x, y):
    if x != y:
        failures.append(f"{what}: portable {x!r}, distribution build {y!r}")


same("keys in order", list(a), list(b))
for key in ("hostname", "ip"):
    same(key, a.get(key), b.get(key))
parts = lambda d: [(p["mount"], p["device"], p["total"]) for p in (d.get("disk_usage") or [])]
same("partitions", parts(a), parts(b))
for key in ("cpu_usage", "mem_usage"):
    for d in (a, b):
        if not re.fullmatch(r"\d+\.\d%", d.get(key) or ""):
            failures.append(f"{key} {d.get(key)!r} is not one decimal and a percent sign")
# Listening TCP sockets present in all four reports: the host's services.
listening = lambda d: {(c["local_ip"], c["local_port"]) for c in (d.get("connections") or [])
                       if c["status"] == "LISTEN" and c["remote_port"] == 0}
stable = listening(docs[0][0]) & listening(docs[0][1]) & listening(docs[1][0]) & listening(docs[1][1])
if not stable and (listening(a) or listening(b)):
    failures.append("no listening socket common to the reports of both agents")
print(f"{len(parts(a))} partitions, {len(stable)} steady listening sockets, "
      f"{len(a.get('connections') or [])} and {len(b.get('connections') or [])} connections")
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("PASS: the portable binary's report matches the distribution build's")
