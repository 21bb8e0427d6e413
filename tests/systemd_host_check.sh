#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the .deb on a Debian bookworm host that runs systemd as PID 1 and
# checks what the package and the unit promise: installed enabled but not
# started until the collector URL is written; reports delivered; the password
# on no command line and in no log line; the unit's two capabilities and no
# others; socket owners of other users found; the watchdog pinged and, when
# the agent hangs, firing; an orderly stop; purge, reinstall and upgrade.
#
# The host is a container: a debootstrap root booted by podman with systemd
# as PID 1, host networking (the collector listens on the host's loopback)
# and its own PID namespace. Needs root, podman with runc, debootstrap and jq.
# Takes about three minutes; not part of ctest.
#
# Usage: tests/systemd_host_check.sh [BUILD_DIR]   (default: build)
#   BUILD_DIR is a configured and built tree: the package is made from it
#   with scripts/package.sh and its tools/quill-demo-collector is the collector.
# Environment:
#   QUILL_SYSTEMD_ROOT  the debootstrap root (default /var/tmp/quill-systemd-root);
#                       made with debootstrap when it does not exist
#   QUILL_DEBIAN_MIRROR the mirror for debootstrap (default http://deb.debian.org/debian)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
root=${QUILL_SYSTEMD_ROOT:-/var/tmp/quill-systemd-root}
mirror=${QUILL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
image=localhost/quill-systemd-host:bookworm
name=quill-systemd-check-$$
export CONTAINERS_CONF=${CONTAINERS_CONF:-$repo/tests/container/containers.conf}
pod=(podman --storage-driver vfs)

work=$(mktemp -d)
collector_pid=
cleanup() {
    "${pod[@]}" rm --force --time 0 "$name" >/dev/null 2>&1 || true
    if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
in_host() { "${pod[@]}" exec "$name" "$@"; }
not() { ! "$@"; }
jq_true() { jq -e "$@" >/dev/null; }
agent_journal() { in_host journalctl -u quill-agent --no-pager -o cat "$@"; }
main_pid() { in_host systemctl show -p MainPID --value quill-agent; }
unit_property() { in_host systemctl show -p "$1" --value quill-agent; }
# wait_for SECONDS COMMAND...: retries the command once a second.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq "$seconds"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 1
    done
    return 1
}
reports() { grep -c '^{' "$work/collector.out" || true; }
at_least_reports() { [ "$(reports)" -ge "$1" ]; }

echo "== package"
scripts_out=$work/packages
"$repo/scripts/package.sh" "$build" "$scripts_out" >/dev/null
deb=$(ls "$scripts_out"/quill-agent_*.deb)
version=$(dpkg-deb -f "$deb" Version)
# The same package with a later Debian revision, for the upgrade.
dpkg-deb -R "$deb" "$work/bumped"
bumped_version="${version%-*}-$(( ${version##*-} + 1 ))"
sed -i "s/^Version: .*/Version: $bumped_version/" "$work/bumped/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/bumped" "$work/bumped.deb" >/dev/null
echo "$deb ($version), upgrade to $bumped_version"

echo "== host"
if [ ! -x "$root/sbin/init" ]; then
    debootstrap --variant=minbase \
        --include=systemd,systemd-sysv,dbus,adduser,ca-certificates,libcurl4,procps,iproute2,python3 \
        bookworm "$root" "$mirror"
fi
if ! "${pod[@]}" image exists "$image"; then
    tar -C "$root" -c . | "${pod[@]}" import --change 'CMD ["/sbin/init"]' - "$image" >/dev/null
fi
# --privileged: systemd as on a real host, able to give the unit its mount
# namespace, capabilities and seccomp filter.
"${pod[@]}" run -d --name "$name" --systemd=always --privileged --network host \
    --hostname quill-systemd-check "$image" /sbin/init >/dev/null
# systemd makes / a shared mount at boot, except in a container. Without
# that, systemd 252 fills a unit's credentials in a mount namespace of its
# own that never reaches the unit: $CREDENTIALS_DIRECTORY stays empty.
in_host mount --make-rshared /
booted() { in_host systemctl is-system-running | grep -qxE 'running|degraded'; }
wait_for 60 booted ||
    { echo "systemd in the container did not finish booting"; exit 1; }

"$build/tools/quill-demo-collector" --listen 127.0.0.1:0 --json >"$work/collector.out" 2>&1 &
collector_pid=$!
wait_for 10 grep -q '^Listening on ' "$work/collector.out"
collector_url=$(sed -n 's|^Listening on http://||p' "$work/collector.out" | head -1)
target="http://user:secretpw@$collector_url"
shown_target="http://user:xxxxx@$collector_url"

# A socket of another user: its owner must still be found.
in_host systemd-run --quiet --unit=nobody-http --uid=nobody --gid=nogroup \
    python3 -m http.server 18765 --bind 127.0.0.1
"${pod[@]}" cp "$deb" "$name:/root/quill-agent.deb"
"${pod[@]}" cp "$work/bumped.deb" "$name:/root/quill-agent-bumped.deb"

echo "== install"
in_host dpkg -i /root/quill-agent.deb >"$work/install.out" 2>&1
cat "$work/install.out"
check "postinst asks for the collector URL" grep -qxF \
    "quill-agent: write the collector URL to /etc/quill-agent/collector-url (root, mode 0600), then run: systemctl start quill-agent" \
    "$work/install.out"
check "the unit is enabled" [ "$(in_host systemctl is-enabled quill-agent)" = enabled ]
check "the unit is not started" [ "$(in_host systemctl is-active quill-agent || true)" = inactive ]
in_host systemctl status quill-agent --no-pager >"$work/status.out" 2>&1 || true
cat "$work/status.out"
check "status shows the unmet condition" grep -qF \
    "ConditionFileNotEmpty=/etc/quill-agent/collector-url was not met" "$work/status.out"

echo "== start"
in_host sh -c "umask 077; printf '%s\n' '$target' >/etc/quill-agent/collector-url"
in_host systemctl start quill-agent
check "two reports arrive" wait_for 30 at_least_reports 2
pid=$(main_pid)
agent_journal >"$work/journal.out"
cat "$work/journal.out"
# The agent's own lines, without systemd's.
agent_journal "_PID=$pid" >"$work/agent.out"
startup="^[0-9/]{10} [0-9:]{8} Starting Quill Agent on quill-systemd-check, Target: $shown_target\$"
check "start-up line without the password" grep -qE "$startup" "$work/agent.out"
check "no password in the journal" not grep -q secretpw "$work/journal.out"
check "no agent line beyond the start-up line" not grep -vE "$startup" "$work/agent.out"
in_host cat "/proc/$pid/cmdline" >"$work/cmdline"
check "no password on the command line" not grep -qa secretpw "$work/cmdline"
in_host grep -E '^(Cap|NoNewPrivs)' "/proc/$pid/status" | tee "$work/caps"
check "CapEff is CAP_SYS_PTRACE|CAP_DAC_READ_SEARCH" grep -qxP 'CapEff:\t0000000000080004' "$work/caps"
grep '^{' "$work/collector.out" | tail -1 >"$work/report.json"
jq -c '.disk_usage' "$work/report.json"
check "disk usage lists / with sane figures" jq_true '[.disk_usage[] | select(.mount == "/" and .total > 0
    and .used > 0 and .used <= .total and .percent > 0 and .percent < 100)] | length == 1' "$work/report.json"
nobody_pid=$(in_host systemctl show -p MainPID --value nobody-http)
jq -c '(.connections[] | select(.local_port == 18765)), .processes' "$work/report.json"
check "the socket of user nobody has its owner" jq_true --argjson p "$nobody_pid" \
    '([.connections[] | select(.local_port == 18765 and .pid == $p)] | length == 1)
     and ([.processes[] | select(.pid == $p and .name == "python3")] | length == 1)' "$work/report.json"

echo "== watchdog"
started=$(unit_property ActiveEnterTimestampMonotonic)
sleep 65
unchanged_run() {
    [ "$(in_host systemctl is-active quill-agent)" = active ] && [ "$(unit_property NRestarts)" = 0 ] &&
        [ "$(main_pid)" = "$pid" ] && [ "$(unit_property ActiveEnterTimestampMonotonic)" = "$started" ]
}
check "active for more than 60 s without a restart" unchanged_run
in_host kill -STOP "$pid"
restarted_once() { [ "$(unit_property NRestarts)" = 1 ] && [ "$(in_host systemctl is-active quill-agent)" = active ]; }
check "a hung agent is aborted and restarted" wait_for 50 restarted_once
agent_journal --since "-60s" | grep -E 'Watchdog|restart|Starting Quill' || true

echo "== stop, purge, reinstall, upgrade"
in_host systemctl stop quill-agent
agent_journal -n 5 >"$work/stop.out"
check "stop logs the shutdown line" grep -qE '^[0-9/]{10} [0-9:]{8} Shutting down agent\.\.\.$' "$work/stop.out"
check "stop ends with success" [ "$(unit_property Result)" = success ]
in_host dpkg --purge quill-agent
check "purge removes the user" not in_host getent passwd quill-agent
check "purge removes the group" not in_host getent group quill-agent
check "purge removes /etc/quill-agent" not in_host test -e /etc/quill-agent
in_host dpkg -i /root/quill-agent.deb >/dev/null 2>&1
check "reinstalled enabled" [ "$(in_host systemctl is-enabled quill-agent)" = enabled ]
check "reinstalled not started" not in_host systemctl is-active --quiet quill-agent
in_host sh -c "umask 077; printf '%s\n' '$target' >/etc/quill-agent/collector-url"
in_host systemctl start quill-agent
before=$(main_pid)
in_host dpkg -i /root/quill-agent-bumped.deb
check "the upgrade is installed" [ "$(in_host dpkg-query -W -f '${Version}' quill-agent)" = "$bumped_version" ]
restarted_by_upgrade() { [ "$(in_host systemctl is-active quill-agent)" = active ] && [ "$(main_pid)" != "$before" ]; }
check "the upgrade restarts the agent" wait_for 10 restarted_by_upgrade
check "the upgrade keeps the collector URL" [ "$(in_host stat -c '%a %U' /etc/quill-agent/collector-url)" = "600 root" ]
reports_before=$(reports)
check "reports arrive after the upgrade" wait_for 20 at_least_reports $((reports_before + 1))

echo "== $failures failed"
[ "$failures" -eq 0 ]
