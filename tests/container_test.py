#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The agent's image, run with podman as documented, sends the host's report.

Usage: container_test.py SOURCE_DIR BUILD_DIR   (exit 77: skipped)

Builds the image from BUILD_DIR's agent (scripts/image.sh), starts a loopback
collector, and runs at the same moment the agent on the host and the image
with the documented flags, as its non-root user with only the two
capabilities. The container's report must carry the host's name and outward
address, every partition the host's own run reports with the same devices
and sizes, and a socket held by another user's host process with that
process's host pid and name. Then the image runs with its own root on a
tmpfs: with HOST_ROOT the host's / still carries the host's figures; without
it / is left out rather than reported with the tmpfs's figures.
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
STORAGE = ["--storage-driver", "vfs"]
USER = "10001:10001"
# The documented flags (docs/operations.md), less the detach and name.
FLAGS = [
    "--user", USER,
    "--cap-drop", "ALL", "--cap-add", "SYS_PTRACE", "--cap-add", "DAC_READ_SEARCH",
    "--security-opt", "no-new-privileges",
    "--read-only",
    "--network", "host", "--pid", "host", "--uts", "host",
    "-v", "/proc:/host/proc:ro", "-v", "/sys:/host/sys:ro", "-v", "/dev:/host/dev:ro",
    "-v", "/:/host/root:ro,rslave",
    "-e", "HOST_PROC=/host/proc", "-e", "HOST_SYS=/host/sys", "-e", "HOST_DEV=/host/dev",
    "-e", "HOST_ROOT=/host/root",
]


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def fail(why):
    print(f"FAIL: {why}", file=sys.stderr)
    sys.exit(1)


class Collector:
    """A loopback collector that keeps every report under its URL path."""

    def __init__(self):
        self.reports = {}
        self.lock = threading.Lock()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with collector.lock:
                    collector.reports.setdefault(self.path, []).append(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def wait(self, path, count, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with self.lock:
                got = list(self.reports.get(path, []))
            if len(got) >= count:
                return got
            time.sleep(0.2)
        fail(f"{path}: fewer than {count} reports in {seconds} s")


def podman(*args, check=True, capture=True):
    result = subprocess.run(["podman", *STORAGE, *args], capture_output=capture, text=True)
    if check and result.returncode != 0:
        fail(f"podman {' '.join(args)}: {result.stderr.strip()}")
    return result


def disks(report):
    return {d["mount"]: d for d in report.get("disk_usage") or []}


def same_disks(host, container, what):
    h, c = disks(host), disks(container)
    if not h:
        fail(f"{what}: the host's run reports no partition")
    if sorted(h) != sorted(c):
        fail(f"{what}: mount points differ: host {sorted(h)}, container {sorted(c)}")
    for mount, want in h.items():
        got = c[mount]
        if (got["device"], got["total"]) != (want["device"], want["total"]):
            fail(f"{what}: {mount}: host {want}, container {got}")
        # Other processes write meanwhile: use moves a little, never much.
        if abs(got["used"] - want["used"]) > 256 * 1024 * 1024 or abs(got["percent"] - want["percent"]) > 1:
            fail(f"{what}: {mount}: host {want}, container {got}")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    if shutil.which("podman") is None or shutil.which("buildah") is None:
        skip("podman or buildah is not installed")
    if os.geteuid() != 0:
        skip("needs root (podman with host mounts and a tmpfs root)")
    os.environ["CONTAINERS_CONF"] = os.path.join(source_dir, "tests", "container", "containers.conf")
    info = podman("info", check=False)
    if info.returncode != 0:
        skip(f"podman cannot run containers here: {(info.stderr.strip().splitlines() or ['?'])[-1]}")

    built = subprocess.run([os.path.join(source_dir, "scripts", "image.sh"), build_dir], capture_output=True, text=True)
    if built.returncode != 0:
        fail(f"scripts/image.sh: {built.stderr.strip()}")
    print(built.stdout.strip())
    version = built.stdout.split(":", 2)[1]
    image = f"localhost/quill-agent:{version}"

    # Whether this machine runs containers at all: the image's loader prints
    # its version and exits.
    probe = podman("run", "--rm", "--entrypoint", "/lib64/ld-linux-x86-64.so.2", image, "--version", check=False)
    if probe.returncode != 0:
        skip(f"podman cannot run containers here: {(probe.stderr.strip().splitlines() or ['?'])[-1]}")

    collector = Collector()
    tag = f"quill-agent-test-{os.getpid()}"
    containers = []
    children = []
    tmp = tempfile.mkdtemp(prefix="quill-container-")
    rootfs = os.path.join(tmp, "rootfs")
    mounted = False
    try:
        # A listening socket held by another user's host process.
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket, sys, time\n"
             "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
             "print(s.getsockname()[1], flush=True); time.sleep(600)"],
            stdout=subprocess.PIPE, text=True, user=65534, group=65534, extra_groups=[])
        children.append(holder)
        holder_port = int(holder.stdout.readline())

        # The agent on the host and in the container, side by side.
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOST_")}
        host = subprocess.Popen([os.path.join(build_dir, "quill-agent"), collector.url("/host")], env=env,
                                stderr=subprocess.DEVNULL)
        children.append(host)
        name = f"{tag}-host"
        containers.append(name)
        podman("run", "-d", "--name", name, *FLAGS, image, collector.url("/container"))

        host_reports = collector.wait("/host", 3, 40)
        container_reports = collector.wait("/container", 3, 40)
        # The pair closest in time, past each agent's first cycle.
        h, c = min(((h, c) for h in host_reports[1:] for c in container_reports[1:]),
                   key=lambda p: abs(p[0]["timestamp"] - p[1]["timestamp"]))
        print("host:     ", json.dumps({k: h[k] for k in ("hostname", "ip", "disk_usage")}))
        print("container:", json.dumps({k: c[k] for k in ("hostname", "ip", "disk_usage")}))

        if c["hostname"] != socket.gethostname() or h["hostname"] != c["hostname"]:
            fail(f"host name: host {h['hostname']!r}, container {c['hostname']!r}, kernel {socket.gethostname()!r}")
        if c["ip"] != h["ip"]:
            fail(f"outward address: host {h['ip']}, container {c['ip']}")
        same_disks(h, c, "host root mounted")

        def held(report):
            rows = [r for r in report.get("connections") or []
                    if r["local_port"] == holder_port and r["status"] == "LISTEN"]
            names = {p["pid"]: p["name"] for p in report.get("processes") or []}
            return [(r["local_ip"], r["pid"], names.get(r["pid"])) for r in rows]

        want = [("127.0.0.1", holder.pid, "python3")]
        if held(h) != want or held(c) != want:
            fail(f"socket of pid {holder.pid}: host {held(h)}, container {held(c)}, want {want}")
        print(f"socket 127.0.0.1:{holder_port} of user nobody: {held(c)} in both")

        # The container's own root on a tmpfs, so that its / is another file
        # system than the host's /.
        os.mkdir(rootfs)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128m", "quill-test-root", rootfs], check=True)
        mounted = True
        created = f"{tag}-export"
        containers.append(created)
        podman("create", "--name", created, image)
        export = subprocess.Popen(["podman", *STORAGE, "export", created], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", rootfs], stdin=export.stdout, check=True)
        if export.wait() != 0:
            fail("podman export failed")
        for path, with_root in (("/tmpfs-root", True), ("/tmpfs-root-without", False)):
            flags = [f for f in FLAGS]
            if not with_root:
                i = flags.index("HOST_ROOT=/host/root")
                del flags[i - 1:i + 1]
            name = f"{tag}{path.replace('/', '-')}"
            containers.append(name)
            podman("run", "-d", "--name", name, *flags, "--rootfs", rootfs,
                   "/usr/bin/quill-agent", collector.url(path))
        host_now = collector.wait("/host", len(host_reports) + 2, 30)[-1]
        with_root = collector.wait("/tmpfs-root", 1, 30)[-1]
        without = collector.wait("/tmpfs-root-without", 1, 30)[-1]
        print("tmpfs root, HOST_ROOT set:  ", json.dumps(with_root["disk_usage"]))
        print("tmpfs root, HOST_ROOT unset:", json.dumps(without["disk_usage"]))
        same_disks(host_now, with_root, "tmpfs root, host root mounted")
        if "/" in disks(without):
            fail(f"tmpfs root without HOST_ROOT reports / as {disks(without)['/']}")
        print("PASS")
    finally:
        for name in reversed(containers):
            podman("rm", "-f", "-t", "0", name, check=False)
        for child in children:
            child.kill()
            child.wait()
        if mounted:
            subprocess.run(["umount", rootfs], check=False)
        shutil.rmtree(tmp, ignore_errors=True)
        collector.server.shutdown()


if __name__ == "__main__":
    main()
