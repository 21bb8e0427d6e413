#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The DaemonSet manifest against what the agent reads.

Usage: kubernetes_manifest_test.py SOURCE_DIR BUILD_DIR

The manifest as configured into BUILD_DIR must set every root variable the
agent's sources read, each to a read-only mount of the host's tree it stands
for; give the collector URL through a Secret mounted where
CREDENTIALS_DIRECTORY points; add exactly the capabilities the systemd unit
gives the agent and drop all others; and keep the pod's sandbox (no
privilege escalation, read-only root, the runtime's seccomp profile).
"""
import glob
import os
import re
import sys

import yaml

# What each root variable stands for on the host.
HOST_TREES = {"HOST_PROC": "/proc", "HOST_SYS": "/sys", "HOST_DEV": "/dev", "HOST_ROOT": "/"}
# Read by the agent but not set: unset, it reads init's table under
# HOST_PROC, the host's own.
NOT_SET = {"HOST_PROC_MOUNTINFO"}
CREDENTIALS = "CREDENTIALS_DIRECTORY"
URL_FILE = "collector-url"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def quantity_bytes(text):
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "K": 10**3, "M": 10**6, "G": 10**9, "": 1}
    m = re.fullmatch(r"(\d+)([KMG]i?|)", str(text))
    return int(m.group(1)) * units[m.group(2)] if m else -1


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    path = os.path.join(build_dir, "packaging", "kubernetes", "quill-agent.yaml")
    with open(path) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    by_kind = {d["kind"]: d for d in docs}
    secret, daemonset = by_kind.get("Secret"), by_kind.get("DaemonSet")
    if secret is None or daemonset is None:
        print(f"FAIL: {path} needs a Secret and a DaemonSet, has {sorted(by_kind)}", file=sys.stderr)
        sys.exit(1)

    pod = daemonset["spec"]["template"]["spec"]
    containers = pod["containers"]
    check(len(containers) == 1, f"one container, not {len(containers)}")
    c = containers[0]
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    mounts = {m["mountPath"]: m for m in c.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod.get("volumes", [])}

    # The variables the agent's sources read.
    sources = glob.glob(os.path.join(source_dir, "readings", "*.cpp")) + glob.glob(os.path.join(source_dir, "agent", "*.cpp"))
    read = set()
    for s in sources:
        with open(s, errors="replace") as f:
            read |= set(re.findall(r'"(HOST_[A-Z_]+)"', f.read()))
    check(read - NOT_SET == set(HOST_TREES), f"the agent reads {sorted(read)}; the manifest knows {sorted(HOST_TREES) + sorted(NOT_SET)}")
    for name in sorted(v for v in env if v.startswith("HOST_")):
        check(name in read, f"{name} is set but the agent does not read it")
    for name in sorted(NOT_SET):
        check(name not in env, f"{name} is set")

    def host_volume_at(mount_path):
        m = mounts.get(mount_path)
        if m is None:
            return None, None
        return m, volumes.get(m["name"], {})

    for name, host_path in HOST_TREES.items():
        value = env.get(name)
        check(value is not None, f"{name} is not set")
        if value is None:
            continue
        m, v = host_volume_at(value)
        check(m is not None, f"{name}={value} is no mount path")
        if m is None:
            continue
        check(m.get("readOnly") is True, f"{value} is not read-only")
        check(v.get("hostPath", {}).get("path") == host_path, f"{value} does not mount the host's {host_path}: {v}")
    root_mount, _ = host_volume_at(env.get("HOST_ROOT", ""))
    check(root_mount is not None and root_mount.get("mountPropagation") == "HostToContainer",
          "the host's / must follow the host's later mounts (mountPropagation HostToContainer)")

    # The collector URL: a Secret's key, as a file where CREDENTIALS_DIRECTORY points.
    check(not c.get("args") and not c.get("command"), "the URL must not be an argument")
    creds = env.get(CREDENTIALS)
    m, v = host_volume_at(creds or "")
    check(m is not None, f"{CREDENTIALS}={creds} is no mount path")
    if m is not None:
        s = v.get("secret", {})
        check(s.get("secretName") == secret["metadata"]["name"], f"{creds} does not mount the Secret: {v}")
        items = {i["key"]: i["path"] for i in s.get("items", [])}
        check(items.get(URL_FILE) == URL_FILE, f"the Secret's {URL_FILE} is not the file {URL_FILE}: {items}")
        check(m.get("readOnly") is True, f"{creds} is not read-only")
    check(URL_FILE in secret.get("stringData", {}) or URL_FILE in secret.get("data", {}), f"the Secret has no {URL_FILE}")
    for name, value in env.items():
        check("://" not in (value or ""), f"{name} carries a URL in the environment")

    # Capabilities: exactly the systemd unit's, and the three with which the
    # agent, started as uid 0, becomes an ordinary user keeping only those.
    with open(os.path.join(source_dir, "packaging", "quill-agent.service.in")) as f:
        unit = re.search(r"^AmbientCapabilities=(.*)$", f.read(), re.M)
    want = sorted([cap.removeprefix("CAP_") for cap in unit.group(1).split()] + ["SETUID", "SETGID", "SETPCAP"]) if unit else None
    caps = c.get("securityContext", {}).get("capabilities", {})
    check(want is not None and sorted(caps.get("add", [])) == want, f"capabilities added {caps.get('add')}, the unit's {want}")
    check(caps.get("drop") == ["ALL"], f"capabilities dropped {caps.get('drop')}, not ALL")

    sc = c.get("securityContext", {})
    check(sc.get("allowPrivilegeEscalation") is False, "privilege escalation allowed")
    check(sc.get("privileged") in (None, False), "privileged")
    check(sc.get("readOnlyRootFilesystem") is True, "root file system writable")
    seccomp = sc.get("seccompProfile") or pod.get("securityContext", {}).get("seccompProfile", {})
    check(seccomp.get("type") == "RuntimeDefault", f"seccomp profile {seccomp}")
    check(pod.get("hostNetwork") is True and pod.get("hostPID") is True, "host network and PID namespaces")
    check(not pod.get("hostIPC"), "host IPC namespace")
    check({"operator": "Exists"} in pod.get("tolerations", []), "does not tolerate every taint")

    res = c.get("resources", {})
    check(quantity_bytes(res.get("requests", {}).get("memory")) > 0 and "cpu" in res.get("requests", {}),
          f"requests {res.get('requests')}")
    # Peak resident memory at 50,000 sockets is about 52 MiB (docs/benchmarks.md).
    check(quantity_bytes(res.get("limits", {}).get("memory")) >= 4 * 52 * (1 << 20),
          f"memory limit {res.get('limits')} not well above the peak")

    # The image is the version CMake's project() names.
    version = None
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                version = line.split("=", 1)[1].strip()
    check(c.get("image", "").endswith(f"quill-agent:{version}"), f"image {c.get('image')}, version {version}")

    if failures:
        for f in failures:
            print(f"FAIL: {f}", file=sys.stderr)
        sys.exit(1)
    print(f"{path}: {len(HOST_TREES)} roots, the URL file, {want} and the sandbox agree with the agent")


if __name__ == "__main__":
    main()
