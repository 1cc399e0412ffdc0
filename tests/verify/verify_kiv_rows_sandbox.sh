#!/bin/bash
# "/opt/kiv/bin/kiv -verify" inside sim/sandbox --bmc-https-ca --os rhel8,
# the rows beside verify_endtoend_sandbox.sh: a request already
# "Activated" (the on-demand service deregistered through the real
# service manager and the systemctl stub), the staged engine missing or
# not the recorded one, the engine's report naming components left (74
# with 75 and its file names), an engine older than release 8 (never
# asked), the engine's logs collected when "SaveLogs" is set, and the 5 s
# tolerance of the reboot check at its bound, with the boot time served
# by a pipe over /proc/uptime that computes the uptime when it is read.
set -u
B=$1
SRC_DIR=$2
# "engine": the activated request and the engine rows; "logs": the log
# collection and the reboot check's bound (two tests, run side by side).
PART=$3
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 60
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
PW=Rows-Pw-7731-secret
export KIV_REST_USER=vuser KIV_REST_PASSWORD=$PW
rest() { R=$(/opt/kiv/bin/kiv-rest --user vuser "$@" 2>&1) || fail "kiv-rest $*: $R"; }
KIV=/opt/kiv/bin/kiv
REC=$KIV_SIM_RECORD
STAGE=/var/tmp/kiv/stage81
OLD=/var/tmp/kiv/stage74
SCRATCH=/var/tmp/kiv/scratch
LOGSTORE=/var/tmp/kiv/logs
P=/redfish/v1/systems/1/vrkiv
PACKAGES="nic-5.1.rpm bios-2.3.bin"
ARCHIVE=RUX_KIV_Logs_rows.tar.gz
SCRIPT=/usr/lib/systemd/scripts/kivd
UNIT=/usr/lib/systemd/system/kiv.service
unset BRAMBLE MINISOBRAMBLE
# The host boots systemd: the service manager takes the unit's road.
mkdir -p /run/systemd/system

remote() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$1\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
print(v.get(sys.argv[1], ""))' "$2"
}
# The deployment results and "NodeStatus", in the emulator and locally:
# "bmc|local".
results() {
    local bmc local
    bmc=$(ctl "{\"cmd\":\"resource-get\",\"path\":\"$P/SystemInventory\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
print(",".join(c["DeploymentResult"] for c in v["ComponentInventory"]), v.get("NodeStatus", ""))')
    local=$(python3 -c '
import json
v = json.load(open("/opt/kiv/6_7_0_0/CSystemInventory.json"))
print(",".join(c["DeploymentResult"] for c in v["ComponentInventory"]), v.get("NodeStatus", ""))')
    echo "$bmc|$local"
}
# The emulator's additional messages: "ID=ARG;ARG" a line (ids with their
# registry prefix), empty slots left out.
additional() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$P/Settings\"}" | python3 -c '
import json, sys
for e in json.load(sys.stdin)["value"].get("AdditionalMessageIDs") or []:
    if isinstance(e, dict) and e.get("MessageID"):
        args = [a for k, v in e.items() if k != "MessageID" and isinstance(v, list) for a in v]
        print(e["MessageID"] + "=" + ";".join(args))'
}
# The fake engine's starts of one mode ("run", "version", "gatherlogs"),
# one JSON line each.
starts() { grep "\"mode\":\"$1\"" /run/kiv-sim/fakerux.log; }
# The scenario: the verify report naming the files left, and the archive
# the log script leaves.
engine() {
    local xml='<?xml version="1.0"?><combinedreport><updatetobeappliedreport><system>'
    if [ $# -gt 0 ]; then
        xml+='<needs_install>'
        for n in "$@"; do
            xml+="<component><filename>$n</filename><name>Name $n</name><version>1.0</version></component>"
        done
        xml+='</needs_install>'
    fi
    xml+='</system></updatetobeappliedreport></combinedreport>'
    python3 -c 'import json,sys; print(json.dumps({"verify":{"report":sys.argv[1]},"gatherlogs":{"archive":sys.argv[2]}}))' \
        "$xml" $ARCHIVE >/run/kiv-sim/fakerux.json
    : >/run/kiv-sim/fakerux.log
}
# A staging directory as a stage leaves it: DIR [make-engine-dir options].
staging() {
    local dir=$1
    shift
    rm -rf "$dir"
    "$SRC_DIR/sim/engine/make-engine-dir.sh" --fake "$B/bin/kiv-fakerux" "$@" "$dir" >/dev/null ||
        fail "engine directory $dir"
    for n in $PACKAGES; do echo "package $n" >"$dir/$n"; done
    # A directory that is no usable engine may get no record; the check
    # refuses it either way.
}
# The staging directory of the request, its engine recorded as the stage
# records it (one engine at a time).
use() {
    rest state set VRKIV StagingDirectory string "$1"
    /opt/kiv/bin/kiv-rest --user vuser --engine "$1" engine record >/dev/null 2>&1 ||
        [ "$1" = $SCRATCH ] || fail "engine record of $1"
}

ctl '{"cmd":"https-user","user":"vuser","password":"'$PW'"}' >/dev/null
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}' >/dev/null
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The time scale divides the network bounds too: they stay 30 s and 300 s
# after scaling, so a loaded machine's TLS handshake is not cut short.
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
rest state provider force
$KIV -set oxausername=vuser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"
staging $STAGE
staging $OLD --release 7.4.2

stamp() { date -d "@$1" +%Y%m%d%H%M%S; }
seconds() { date -d "${1:0:8} ${1:8:2}:${1:10:2}:${1:12:2}" +%s; }
# The boot 1000 s before the script started; the uptime file moves on
# with the clock, rewritten in place five times a second.
BOOT=$(($(date +%s) - 1000))
(
    while :; do
        up=$(($(date +%s%N) - BOOT * 1000000000))
        printf '%d.%02d 2000.00\n' $((up / 1000000000)) $((up / 10000000 % 100)) >"$REC/uptime"
        sleep 0.2
    done
) &
WRITER=$!
SERVER=
cleanup() {
    kill $WRITER 2>/dev/null
    [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
    /usr/lib/kiv-sim/real/umount /proc/uptime 2>/dev/null
}
trap cleanup EXIT
sleep 0.5

# A request as the deploy leaves it, the stored boot a minute before this
# boot, so each row is past the reboot check unless it says otherwise.
given() {
    local status=$1
    use $STAGE
    rest state set VRKIV Mode string autodeploy
    rest state set VRKIV Verify string autoVerify
    rest state set VRKIV KIVCompName string kiv-6.8.0-1.x86_64.rpm
    rest state set VRKIV LastBootUptime string "$(stamp $((BOOT - 60)))"
    rest state set Settings SaveLogs bool false
    rest state set Settings RequestStatus string "$status"
    rest state set Settings MessageID string Deployed
    local list="" n
    for n in $PACKAGES; do
        list+="{\"ComponentFileName\":\"$n\",\"ComponentName\":\"Name $n\",\"DeploymentResult\":\"SuccessRebootRequired\"},"
    done
    rest state set-document inventory "{\"ComponentInventory\":[${list%,}],\"NodeStatus\":\"Deployed\"}"
    engine
    rm -rf $LOGSTORE
    LOGMARK=$(cat /var/tmp/kiv/kiv_*.log 2>/dev/null | wc -c)
}
run() {
    OUT=$($KIV "$@" </dev/null 2>&1)
    STATUS=$?
    echo "$OUT"
}
# The agent's log since the row's start, its wrapped entries joined.
runlog() { cat /var/tmp/kiv/kiv_*.log 2>/dev/null | tail -c +$((LOGMARK + 1)) | tr -d '\n'; }

if [ "$PART" = engine ]; then
# ---------------------------------------------------------------- already activated
# The unit as the register executor leaves it; no pid file, so the
# service counts as stopped (10).
unit() {
    mkdir -p "${SCRIPT%/*}" "${UNIT%/*}"
    printf '#!/bin/sh\n' >$SCRIPT
    printf '[Unit]\n' >$UNIT
    rm -f /var/run/kivd.pid
    : >"$REC/stubs.log"
}
echo "--- activated, on demand, the service stopped"
given Activated
rest state set VRKIV Mode string onDemand
rest state set Settings SaveLogs bool true
unit
run -verify
[ "$STATUS" = 0 ] || fail "deregistered: exit status $STATUS"
echo "$OUT" | grep -qx 'Stopping and deregistering the service used for autoverification' ||
    fail "deregistered: no text"
echo "$OUT" | grep -qx 'Service deregistration successful' || fail "deregistered: no result text"
# A service that is not running is not waited for.
echo "$OUT" | grep -q '^Waiting' && fail "deregistered: a wait for a stopped service"
grep -qP "^systemctl\tdisable\t$UNIT" "$REC/stubs.log" || fail "deregistered: no systemctl disable"
[ ! -e $SCRIPT ] && [ ! -e $UNIT ] || fail "deregistered: the unit is left"
# Nothing else of the request is touched, and no logs are collected.
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "deregistered: state"
[ "$(remote $P Verify)" = autoVerify ] || fail "deregistered: Verify $(remote $P Verify)"
[ "$(remote $P KIVCompName)" = kiv-6.8.0-1.x86_64.rpm ] || fail "deregistered: KIVCompName"
starts gatherlogs >/dev/null && fail "deregistered: logs collected"

# Not on demand, or no service installed: the service status is the
# result, a failure for main.
for row in "autodeploy present" "onDemand absent"; do
    set -- $row
    echo "--- activated, mode $1, the unit $2"
    given Activated
    rest state set VRKIV Mode string "$1"
    unit
    [ "$2" = absent ] && rm -f $SCRIPT $UNIT
    run -verify
    [ "$STATUS" = 1 ] || fail "$row: exit status $STATUS"
    echo "$OUT" | grep -qi 'deregist' && fail "$row: deregistered"
    grep -q '^systemctl' "$REC/stubs.log" && fail "$row: systemctl called"
    if [ "$2" = present ]; then
        [ -e $SCRIPT ] && [ -e $UNIT ] || fail "$row: the unit removed"
    fi
    [ "$(remote $P Verify)" = autoVerify ] || fail "$row: Verify $(remote $P Verify)"
done
rm -f $SCRIPT $UNIT

# ---------------------------------------------------------------- the engine checks
# An engine missing or not the recorded one fails activation with 76
# before it is started.
for row in missing unusable replaced; do
    echo "--- restarted, the engine $row"
    given InstalledPendingReboot
    case $row in
    missing) staging $SCRATCH --omit x64 && use $SCRATCH ;;
    unusable) staging $SCRATCH --omit rux810_b1.txt && use $SCRATCH ;;
    replaced)
        # Recorded first, then changed.
        staging $SCRATCH && use $SCRATCH
        printf '#!/bin/sh\nexit 0\n' >$SCRATCH/x64/rux_bin_x64
        ;;
    esac
    run -verify
    [ "$STATUS" = 1 ] || fail "$row: exit status $STATUS"
    runlog | grep -q 'Activation failed due to missing RUX files' || fail "$row: not logged"
    [ "$(remote $P/Settings RequestStatus)" = ActivateFailed ] || fail "$row: state"
    [ "$(remote $P/Settings MessageID)" = ActivationFailedDueToMissingFiles ] ||
        fail "$row: message $(remote $P/Settings MessageID)"
    [ "$(remote $P Verify)" = noVerify ] || fail "$row: Verify $(remote $P Verify)"
    [ -z "$(remote $P KIVCompName)" ] || fail "$row: KIVCompName left"
    starts run >/dev/null && fail "$row: the engine was started"
    [ "$(results)" = "SuccessRebootRequired,SuccessRebootRequired Deployed|SuccessRebootRequired,SuccessRebootRequired Deployed" ] ||
        fail "$row: results $(results)"
done
# The replaced engine is not even asked for its version.
starts version >/dev/null && fail "replaced: the engine was asked its version"

echo "--- restarted, release 8 finds components left"
given InstalledPendingReboot
engine nic-5.1.rpm bios-2.3.bin
run -verify
[ "$STATUS" = 1 ] || fail "left: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification failed' || fail "left: text $(remote $P/Settings MessageID)"
echo "$OUT" | grep -qx 'Waiting for the deployment engine to verify the installed components (at most 60 minutes)' ||
    fail "left: the engine's wait not announced"
[ "$(remote $P/Settings RequestStatus)" = ActivateFailed ] || fail "left: state"
[ "$(remote $P/Settings MessageID)" = ActivationFailed ] || fail "left: $(remote $P/Settings MessageID)"
# 75 carries one argument: the file names joined by ",".
additional | grep -qx '.*\.ActivationFailedDetail=nic-5.1.rpm,bios-2.3.bin' ||
    fail "left: additional messages $(additional | tr '\n' ' ')"
[ "$(starts run | grep -c '"operation":"verify"')" = 1 ] || fail "left: not one verify run"
# No operation option and, with no TPM reported, no TPM option: the input
# file of the engine directory alone.
[ "$(starts run | python3 -c 'import json,sys; print(" ".join(json.loads(sys.stdin.readline())["argv"][1:]))')" = \
    "-inputfileenc $STAGE/verifyinputfile.txt" ] || fail "left: the run's arguments $(starts run)"
[ "$(results)" = "SuccessRebootRequired,SuccessRebootRequired Deployed|SuccessRebootRequired,SuccessRebootRequired Deployed" ] ||
    fail "left: results $(results)"
[ "$(remote $P Verify)" = noVerify ] || fail "left: Verify $(remote $P Verify)"

# Release 7 has no verify run: its report of components left is never
# read, and every result counts as activated.
echo "--- restarted, release 7.4.2"
given InstalledPendingReboot
use $OLD
engine nic-5.1.rpm
run -verify
[ "$STATUS" = 0 ] || fail "release 7: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification successful' || fail "release 7: text"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "release 7: state"
[ "$(remote $P/Settings MessageID)" = Success ] || fail "release 7: message"
starts run >/dev/null && fail "release 7: the engine was run"
starts version >/dev/null || fail "release 7: the engine's version was not read"
[ "$(results)" = "Success,Success Success|Success,Success Success" ] ||
    fail "release 7: results $(results)"

# ---------------------------------------------------------------- a killed verify
# Killed in its engine check, the verify leaves "verifying"; the next
# -verify finds its process gone, clears the marker and verifies.
echo "--- a verify killed during the engine check"
given InstalledPendingReboot
echo '{"verify":{"hang":true}}' >/run/kiv-sim/fakerux.json
$KIV -verify </dev/null >/var/tmp/kiv/killed.out 2>&1 &
VERIFY=$!
for _ in $(seq 1200); do starts run >/dev/null && break; sleep 0.1; done
starts run >/dev/null || fail "killed: the engine check never started"
[ "$(remote $P Verify)" = verifying ] || fail "killed: Verify $(remote $P Verify)"
kill -9 $VERIFY
wait $VERIFY 2>/dev/null
ENGINE=$(starts run | python3 -c 'import json, sys; print(json.loads(sys.stdin.readline())["pid"])')
kill -9 "$ENGINE" 2>/dev/null
[ "$(remote $P Verify)" = verifying ] || fail "killed: the marker is gone by itself"
engine
run -verify
[ "$STATUS" = 0 ] || fail "after the kill: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification successful' || fail "after the kill: text"
runlog | grep -q "The verification marker of process $VERIFY is stale" || fail "after the kill: not logged"
[ "$(remote $P Verify)" = noVerify ] || fail "after the kill: Verify $(remote $P Verify)"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "after the kill: state"
[ ! -e /opt/kiv/verify.owner ] || fail "after the kill: the owner note is left"

fi

if [ "$PART" = logs ]; then
# ---------------------------------------------------------------- SaveLogs
# The engine's log script runs on every path past the gate and the
# archive lands in the log store under the command's prefix; the debug
# log directory goes along only after an engine check of release 8.
for row in "no-reboot plain" "missing-package debug" "verified debug" "forced plain" \
    "activated none"; do
    set -- $row
    echo "--- SaveLogs, $1"
    given InstalledPendingReboot
    rest state set Settings SaveLogs bool true
    args=-verify
    case $1 in
    no-reboot) rest state set VRKIV LastBootUptime string "$(stamp $BOOT)" ;;
    missing-package) mv $STAGE/bios-2.3.bin /var/tmp/kiv/bios.away ;;
    forced) args="-verify force" ;;
    activated) rest state set Settings RequestStatus string Activated ;;
    esac
    run $args
    [ "$1" = missing-package ] && mv /var/tmp/kiv/bios.away $STAGE/bios-2.3.bin
    if [ "$2" = none ]; then
        starts gatherlogs >/dev/null && fail "$1: logs collected"
        [ -e $LOGSTORE/Verify_$ARCHIVE ] && fail "$1: an archive stored"
        continue
    fi
    [ "$(starts gatherlogs | wc -l)" = 1 ] || fail "$1: the log script ran $(starts gatherlogs | wc -l) times"
    starts gatherlogs | grep -q "\"cwd\":\"$STAGE\"" || fail "$1: not run in the staging directory"
    if [ "$2" = debug ]; then
        starts gatherlogs | grep -q '"--debuglogdir"' || fail "$1: no debug log directory"
    else
        starts gatherlogs | grep -q '"--debuglogdir"' && fail "$1: a debug log directory"
    fi
    [ -s $LOGSTORE/Verify_$ARCHIVE ] || fail "$1: no archive in $LOGSTORE: $(ls $LOGSTORE 2>&1)"
    [ -e $STAGE/$ARCHIVE ] || [ -e $STAGE/Verify_$ARCHIVE ] && fail "$1: the archive left behind"
    [ -z "$(remote $P KIVCompName)" ] || fail "$1: KIVCompName left"
done

# ---------------------------------------------------------------- the 5 s bound
# The boot time the agent reads is the clock less the uptime, so a file
# written ahead of the read is off by a second whenever a second turns in
# between. A pipe over /proc/uptime computes the uptime when it is read
# instead, and holds back a read late in a second, so the agent's clock
# read follows in the same second. Each row still checks the boot time the
# agent logged and repeats when it is not this boot.
FIFO=/run/kiv-sim/uptime.pipe
rm -f $FIFO
mkfifo -m 0644 $FIFO || fail "pipe"
python3 -c '
import os, sys, time
pipe, boot = sys.argv[1], int(sys.argv[2])
while True:
    fd = os.open(pipe, os.O_WRONLY)
    now = time.time()
    if now % 1 > 0.5:
        time.sleep(1.01 - now % 1)
        now = time.time()
    # Hundredths cut, never rounded up into the next second.
    up = int((now - boot) * 100)
    os.write(fd, b"%d.%02d 2000.00\n" % (up // 100, up % 100))
    os.close(fd)
    time.sleep(0.05)
' $FIFO $BOOT &
SERVER=$!
/usr/lib/kiv-sim/real/mount --bind $FIFO /proc/uptime || fail "the pipe over /proc/uptime"
read -r first _ </proc/uptime
[ $(($(date +%s) - BOOT - ${first%.*})) -le 1 ] || fail "the pipe serves $first"

# Seconds the current boot lies after the stored one | the outcome.
for row in "5 same" "6 rebooted" "-5 same" "-6 backwards"; do
    set -- $row
    seen=
    for attempt in 1 2 3 4; do
        echo "--- the boot $1 s after the stored one (attempt $attempt)"
        given InstalledPendingReboot
        rest state set VRKIV LastBootUptime string "$(stamp $((BOOT - $1)))"
        run -verify
        now=$(runlog | grep -o 'current boot uptime detected as [0-9]\{14\}' | tail -n 1)
        now=${now##* }
        [ -n "$now" ] || fail "$1 s: no current boot logged"
        [ "$(seconds $now)" = $BOOT ] && { seen=1; break; }
        echo "read the boot $now, not $(stamp $BOOT): again"
    done
    [ -n "$seen" ] || fail "$1 s: the agent never read this boot"
    case $2 in
    same | backwards)
        [ "$STATUS" = 1 ] || fail "$1 s: exit status $STATUS"
        echo "$OUT" | grep -qx 'Requires reboot to activate some of the components. Use -activate command to reboot' ||
            fail "$1 s: advice"
        [ "$(remote $P/Settings RequestStatus)" = InstalledPendingReboot ] || fail "$1 s: state"
        [ "$(remote $P Verify)" = autoVerify ] || fail "$1 s: Verify $(remote $P Verify)"
        [ "$(remote $P LastBootUptime)" = "$(stamp $((BOOT - $1)))" ] || fail "$1 s: LastBootUptime"
        starts run >/dev/null && fail "$1 s: the engine was run"
        if [ $2 = same ]; then
            runlog | grep -q "Server Reboot didn't happen so not verifying" || fail "$1 s: not logged"
            [ "$(remote $P/Settings MessageID)" = Deployed ] || fail "$1 s: message"
        else
            [ "$(remote $P/Settings MessageID)" = RebootDetectionFailed ] || fail "$1 s: message"
        fi
        ;;
    rebooted)
        [ "$STATUS" = 0 ] || fail "$1 s: exit status $STATUS"
        runlog | grep -q 'Current boot uptime is more than last boot uptime; Reboot detected' ||
            fail "$1 s: not logged"
        echo "$OUT" | grep -qx 'Verification successful' || fail "$1 s: text"
        [ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "$1 s: state"
        [ "$(remote $P LastBootUptime)" = "$(stamp $BOOT)" ] || fail "$1 s: LastBootUptime"
        ;;
    esac
done

fi

"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password in the log"
echo SCRIPT-TEST-PASSED
