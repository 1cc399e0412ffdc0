#!/bin/bash
# The service under a real systemd: boots the host's own systemd as PID 1 of
# private pid and mount namespaces over a throwaway overlay of "/", with the
# build's install tree as "/opt/kiv" and a Debian identity (no name rule
# would pick systemd), then drives the real agent as an operator would:
#   1. "kiv -register" installs and starts the unit (no init script), the
#      service runs in system.slice/kiv.service as the unit's main process;
#   2. "systemctl kill kiv" (SIGTERM) is a stop: the pid file goes, the unit
#      ends inactive with status 0 and is not restarted;
#   3. a service that cannot write its pid file exits 2 and systemd
#      restarts it (Restart=on-failure);
#   4. "kiv -deregister" ends the service before the unit goes.
# With a packages directory (the test build's deb), the package's own rows
# instead, under the same systemd:
#   5. "dpkg -r" of a registered, running agent stops the service before
#      its files go: no process, no unit, no dangling enable link;
#   6. "dpkg -r" right after an upgrade waits for the upgrade's finish and
#      ends the same way; "dpkg -P" then leaves nothing but the logs.
# Needs root, overlayfs, a cgroup file system and the host's systemd (the
# ctests systemd_pid1_sandbox and packages_removal_systemd, label
# "systemd"); by hand:
#   tests/service/systemd_pid1.sh [build-dir [packages-dir]]
# Prints SCRIPT-TEST-PASSED at the end, "FAIL: " for each failed row; exits
# 125 (skipped) where the namespace cannot be made.
set -uo pipefail

if [[ ${1-} != --inside ]]; then
    REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    BUILD_DIR=$(readlink -f "${1:-${KIV_BUILD_DIR:-$REPO_DIR/build/test}}")
    PKGS=${2:+$(readlink -f "$2")}
    [[ -z $PKGS || -f $PKGS/kiv-6.7.0-100.linux.x86_64.deb ]] ||
        { echo "no deb in $PKGS" >&2; exit 125; }
    [[ -x $BUILD_DIR/install-tree/opt/kiv/bin/kiv ]] ||
        { echo "no install tree in $BUILD_DIR" >&2; exit 125; }
    [[ $(id -u) == 0 ]] || { echo "needs root" >&2; exit 125; }
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kiv-systemd.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
    unshare --pid --mount --fork --propagation private \
        "$BASH" "${BASH_SOURCE[0]}" --inside "$WORK" "$BUILD_DIR" "$REPO_DIR" "$PKGS" &
    outer=$!
    # The rows end by writing their result; the namespace's PID 1 (a
    # systemd that ignores what it is sent from inside) is then ended here.
    for ((i = 0; i < 3000; i++)); do
        [[ -e $WORK/result ]] && break
        kill -0 "$outer" 2>/dev/null || break
        sleep 0.1
    done
    for child in $(cat /proc/"$outer"/task/*/children 2>/dev/null); do
        kill -KILL "$child" 2>/dev/null
    done
    wait "$outer" 2>/dev/null
    [[ -e $WORK/result ]] || { echo "FAIL: the rows did not end"; exit 1; }
    [[ $(cat "$WORK/result") == 0 ]] && { echo SCRIPT-TEST-PASSED; exit 0; }
    exit 1
fi

# ---------------------------------------------------------------- inside
WORK=$2
BUILD_DIR=$3
REPO_DIR=$4
PKGS=${5-}
TREE=$BUILD_DIR/install-tree/opt/kiv
ROOT=$WORK/root
mkdir -p "$WORK/layer" "$ROOT"
mount -t tmpfs tmpfs "$WORK/layer" || exit 125
mkdir -p "$WORK/layer/upper" "$WORK/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/layer/upper,workdir=$WORK/layer/work" \
    "$ROOT" || exit 125
mount -t proc proc "$ROOT/proc"
mount --rbind /sys "$ROOT/sys"
mount -t tmpfs tmpfs "$ROOT/sys/fs/cgroup"
mkdir -p "$ROOT/sys/fs/cgroup/systemd"
mount -t cgroup -o none,name=systemd cgroup "$ROOT/sys/fs/cgroup/systemd" || exit 125
mount -t tmpfs tmpfs "$ROOT/run"
mount -t tmpfs tmpfs "$ROOT/tmp"
mount -t tmpfs tmpfs "$ROOT/var/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$ROOT/dev"
for node in null zero full random urandom tty; do
    touch "$ROOT/dev/$node" && mount --bind "/dev/$node" "$ROOT/dev/$node"
done

# The agent, as the package installs it, and its test-bed settings.
rm -rf "$ROOT/opt/kiv" "$ROOT/var/tmp/kiv" "$ROOT/usr/local/kiv"
mkdir -p "$ROOT/opt"
# No BMC here: the time scale shortens the agent's waits for one.
fast() { sed 's/^scale=1$/scale=10/' "$REPO_DIR/sim/kiv.conf" >"$ROOT/opt/kiv/vital/kiv.conf"; }
if [[ -n $PKGS ]]; then
    mkdir -p "$ROOT/var/tmp/pkgs"
    cp "$PKGS"/kiv-6.7.0-10[01].linux.x86_64.deb "$ROOT/var/tmp/pkgs/"
else
    cp -a "$TREE" "$ROOT/opt/kiv"
    fast
fi
printf 'ID=debian\nVERSION_ID="12"\nNAME="Debian GNU/Linux"\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n' \
    >"$ROOT/etc/os-release"
printf 'Debian GNU/Linux 12 \\n \\l\n\n' >"$ROOT/etc/issue"
rm -f "$ROOT/etc/init.d/kivd" "$ROOT/usr/lib/systemd/system/kiv.service"

# A target of its own: nothing of the host's boot but the manager.
cat >"$ROOT/etc/systemd/system/kiv-test.target" <<'UNIT'
[Unit]
Description=kiv test target
DefaultDependencies=no
AllowIsolate=yes
UNIT

rows() {
in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
ctl() { in_root systemctl "$@"; }
for _ in $(seq 100); do
    ctl is-system-running >/dev/null 2>&1 && break
    [[ $(ctl is-system-running 2>/dev/null) == degraded ]] && break
    sleep 0.2
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        eval "$1" && return 0
        sleep 0.2
    done
    return 1
}
service_pid() { cat "$ROOT/run/kivd.pid" 2>/dev/null; }
main_pid() { ctl show -p MainPID --value kiv.service 2>/dev/null; }

if [[ ! -d $ROOT/run/systemd/system ]]; then
    fail "systemd did not boot"
    echo 1 >"$WORK/result"
    exit 1
fi

# Nothing of the agent runs: no process whose program is the agent's.
agent_procs() {
    local p
    for p in "$ROOT"/proc/[0-9]*; do
        case $(readlink "$p/exe" 2>/dev/null) in *"/opt/kiv/bin/kiv"*) echo "${p##*/}" ;; esac
    done
}
package_rows() {
    local deb=/var/tmp/pkgs/kiv-6.7.0-100.linux.x86_64.deb
    local next=/var/tmp/pkgs/kiv-6.7.0-101.linux.x86_64.deb
    local wants=$ROOT/etc/systemd/system/multi-user.target.wants/kiv.service
    removed_cleanly() {
        [[ -z $(agent_procs) ]] || fail "$1: the service runs on: $(agent_procs)"
        [[ ! -e $ROOT/usr/lib/systemd/system/kiv.service ]] || fail "$1: the unit is left"
        [[ ! -L $wants && ! -e $wants ]] || fail "$1: the enable link is left"
        [[ $(ctl is-active kiv.service 2>/dev/null) != active ]] || fail "$1: the unit is active"
        [[ ! -e $ROOT/opt/kiv/bin/kiv ]] || fail "$1: the program is left"
    }
    # 5. A registered, running agent removed.
    in_root dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i: $?"
    fast
    in_root /opt/kiv/bin/kiv -register >/dev/null
    wait_for '[[ -n $(service_pid) && $(main_pid) == $(service_pid) ]]' ||
        fail "the registered service is not the unit's main process"
    in_root dpkg -r kiv >"$WORK/remove.out" 2>&1 || fail "dpkg -r: $(tail -n 5 "$WORK/remove.out")"
    removed_cleanly "after dpkg -r"
    in_root dpkg -P kiv >/dev/null 2>&1 || fail "dpkg -P after dpkg -r"
    # 6. Removed right after an upgrade: the upgrade's finish runs first.
    in_root dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i again"
    fast
    in_root /opt/kiv/bin/kiv -register >/dev/null
    wait_for '[[ -n $(service_pid) ]]' || fail "no service before the upgrade"
    in_root dpkg -i "$next" >"$WORK/upgrade.out" 2>&1 || fail "upgrade: $(tail -n 5 "$WORK/upgrade.out")"
    in_root dpkg -r kiv >"$WORK/remove2.out" 2>&1 || fail "dpkg -r after the upgrade: $(tail -n 5 "$WORK/remove2.out")"
    local log=$ROOT/var/tmp/kiv/kivpackage.log
    if grep -q 'upgrade finished' "$log" 2>/dev/null; then
        [[ $(grep -n 'upgrade finished' "$log" | tail -n 1 | cut -d: -f1) -lt \
            $(grep -n 'deregister ended' "$log" | tail -n 1 | cut -d: -f1) ]] ||
            fail "the deregister ran beside the upgrade's finish"
    fi
    removed_cleanly "after the removal that followed an upgrade"
    in_root dpkg -P kiv >/dev/null 2>&1 || fail "dpkg -P after the upgrade"
    [[ ! -e $ROOT/opt/kiv && ! -e $ROOT/usr/local/kiv ]] ||
        fail "left after the purge: $(find "$ROOT/opt/kiv" "$ROOT/usr/local/kiv" 2>/dev/null | head -n 10)"
}
if [[ -n $PKGS ]]; then
    package_rows
    echo "$failures" >"$WORK/result"
    return
fi

# 1. The registration: the unit, started by systemd.
in_root /opt/kiv/bin/kiv -register
[[ -f $ROOT/usr/lib/systemd/system/kiv.service ]] || fail "no unit installed"
[[ ! -e $ROOT/etc/init.d/kivd ]] || fail "an init script beside the unit"
wait_for '[[ -n $(service_pid) && $(main_pid) == $(service_pid) ]]' ||
    fail "the service is not the unit's main process ($(main_pid) / $(service_pid))"
cgroup=$(ctl show -p ControlGroup --value kiv.service)
[[ $cgroup == /system.slice/kiv.service ]] || fail "control group $cgroup"

# 2. SIGTERM is a stop: clean end, no restart, no pid file.
ctl kill kiv.service
wait_for '[[ $(ctl is-active kiv.service) == inactive ]]' || fail "still active after SIGTERM"
[[ ! -e $ROOT/run/kivd.pid ]] || fail "pid file left after SIGTERM"
[[ $(ctl show -p ExecMainStatus --value kiv.service) == 0 ]] ||
    fail "SIGTERM end status $(ctl show -p ExecMainStatus --value kiv.service)"

# 3. An end nobody asked for exits 2 and is restarted.
mkdir "$ROOT/run/kivd.pid"
ctl start kiv.service
# The status is read while the restart waits: once the next run starts, it
# is that run's.
wait_for '[[ $(ctl show -p SubState --value kiv.service) == auto-restart ]]' ||
    fail "no restart pending after a failed start"
status=$(ctl show -p ExecMainStatus --value kiv.service)
[[ $status == 2 ]] || fail "failure status $status"
wait_for '[[ $(ctl show -p NRestarts --value kiv.service) -ge 1 ]]' ||
    fail "no restart after a failed start"
rmdir "$ROOT/run/kivd.pid"
ctl reset-failed kiv.service
ctl restart kiv.service
wait_for '[[ -n $(service_pid) && $(main_pid) == $(service_pid) ]]' || fail "no restart"

# 4. The removal: the service ends before its unit goes.
pid=$(service_pid)
in_root /opt/kiv/bin/kiv -deregister
# The pid is the namespace's: its /proc is the one mounted in the root.
[[ -n $pid && ! -e $ROOT/proc/$pid ]] || [[ $(awk '{print $3}' "$ROOT/proc/$pid/stat" 2>/dev/null) == Z ]] ||
    fail "service $pid still runs after deregister"
[[ ! -e $ROOT/usr/lib/systemd/system/kiv.service ]] || fail "unit left after deregister"

echo "$failures" >"$WORK/result"
}

# The rows run beside the manager, which must be PID 1.
rows &
exec chroot "$ROOT" /usr/bin/env -i container=kiv-test /lib/systemd/systemd --system \
    --unit=kiv-test.target --log-target=null </dev/null >/dev/null 2>&1
