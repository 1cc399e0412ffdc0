#!/bin/bash
# A manager's schedule honoured by the real "/opt/kiv/bin/kiv" service on an
# Mk9 server (its SMBIOS table, the BMC's legacy namespaces), inside
# sim/sandbox --bmc --vmedia --os rhel8 --pci DIR --smbios FILE --lsmod FILE
# (the channel road) under the time scale of 100, as a new user sets it up: a
# bundle behind the emulator's virtual media, the
# manager's "Pending" request with a schedule 20 minutes ahead of the BMC's
# frozen clock and "StageImmediately", then
#   kiv -set mode=autodeploy pollingintervalinminutes=60
# which registers and starts the service. Its first cycle stages at once
# and waits; the cycles come every 10 minutes (scaled) while the schedule
# is pending; the deploy starts only once the BMC's clock is within a
# minute of the schedule. With "demo" as the third argument the clock
# jumps straight past the time (the demo's shortened run).
set -u
B=$1
SRC=$2
ROW=${3:-full}
KIV=/opt/kiv/bin/kiv
S=/var/tmp/kiv/stagingdirectory
W=/var/tmp/schedulee2e
URI=https://depot.example.com/bundles/sched.iso
LOGS=/var/tmp/kiv
NS=/rest/v1/systems/1/vrkiv
SERVER=/rest/v1/systems/1/vrserversettings
APPLIANCE=$SERVER/firmwaredriverbaselinesettings
PIDFILE=/var/run/kivd.pid
AT=2026-12-16T08:20:00Z
unset BRAMBLE MINISOBRAMBLE

stop_service() {
    local pid
    pid=$(cat $PIDFILE 2>/dev/null)
    [ -n "$pid" ] || return 0
    kill -USR1 "$pid" 2>/dev/null
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
}
fail() {
    echo "FAIL: $*"
    stop_service
    echo "--- settings: $(settings)"
    echo "--- the service's log:"
    cat $LOGS/kivservice_*.log 2>/dev/null | grep -v "Polling interval is" | cut -c1-400 | tail -n 150
    echo "--- the agent's log:"
    cat $LOGS/kiv_*.log 2>/dev/null | sed 's/^.* :: \[/[/' | grep -v '^$' | tail -n 40
    exit 1
}
rest() { KIV_REST_PASSWORD=calvin "$B/bin/kiv-rest" --user root --legacy "$@"; }
bmc() { "$B/bin/kiv-bmcctl" "$1"; }
ctl() { bmc "$1" >/dev/null || fail "control: $1"; }
put() { ctl "{\"cmd\":\"resource-put\",\"path\":\"$1\",\"value\":$2}"; }
settings() { bmc "{\"cmd\":\"resource-get\",\"path\":\"$NS/Settings\"}"; }
clock() { ctl "{\"cmd\":\"facts\",\"datetime\":\"$1\",\"clock\":\"frozen\"}"; }
# A member of the BMC's settings by a dotted path ("Schedule.ScheduleStatus").
member() {
    settings | python3 -c '
import json, sys
v = json.load(sys.stdin)
v = v.get("value", v)
for k in sys.argv[1].split("."):
    v = v.get(k, "") if isinstance(v, dict) else ""
print(v)' "$1"
}
# The additional messages of the BMC's settings as "KEY[arg|arg]", one a line.
additional() {
    settings | python3 -c '
import json, sys
v = json.load(sys.stdin)
v = v.get("value", v)
for e in v.get("AdditionalMessageIDs") or []:
    if isinstance(e, dict) and e.get("MessageID"):
        print("%s[%s]" % (e["MessageID"].split(".")[-1], "|".join(e.get("MessageArgs") or [])))'
}
svclog() { cat $LOGS/kivservice_*.log 2>/dev/null; }
# The schedule command's runs so far: one a cycle.
runs() { svclog | grep -c 'Schedule current State = '; }
# The fake engine's runs of one operation so far.
operations() { cat /run/kiv-sim/fakerux.log 2>/dev/null | grep -c "\"operation\":\"$1\""; }
# The service's lines from the schedule command's run number N on, up to
# the next run.
run_log() {
    svclog | awk -v n="$1" '/Schedule current State = /{k++} k==n' | sed 's/^.* :: \[/[/'
}
# Sets the BMC's clock; NEXT is then the first run of a pass begun after
# it (the service's start is pass 1, each "Polling interval reached" begins
# the next), so a run already under way with the old time is not taken.
clock_then_run() {
    clock "$1"
    NEXT=$(($(svclog | grep -c 'Polling interval reached') + 2))
}
# Waits, at most 300 s, for run N to have ended: a line of the service's
# after the pass (by default the next cycle's), or the given one.
wait_run() {
    local n=$1 end=${2:-Polling interval is|PollingIntervalInMinutes=}
    for _ in $(seq 3000); do
        run_log "$n" | grep -Eq "$end" && return 0
        { [ -s $PIDFILE ] && kill -0 "$(cat $PIDFILE)"; } 2>/dev/null || fail "the service ended"
        sleep 0.1
    done
    fail "schedule run $n did not end: $(runs) runs seen"
}

# Waits, at most 300 s, for the service's pass N (begun by the (N-1)th
# "Polling interval reached") to have passed its schedule and request
# handling, whether or not it ran the schedule command.
wait_pass() {
    for _ in $(seq 3000); do
        svclog | awk -v n="$(($1 - 1))" '/Polling interval reached/{k++} k>=n' |
            grep -Eq 'calling verify or reboot if needed|Polling interval is' && return 0
        { [ -s $PIDFILE ] && kill -0 "$(cat $PIDFILE)"; } 2>/dev/null || fail "the service ended"
        sleep 0.1
    done
    fail "pass $1 did not end"
}

ctl '{"cmd":"facts","generation":6,"security_state":3}'
clock 2026-12-16T08:00:00Z
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device","vendor":"VRN","model":"Virtual DVD-ROM"}'
# The agent's pauses and the service's interval divided by 100, quick
# probes of the virtual NIC; the network bounds stay 30 s and 300 s after
# scaling.
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
printf '[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' \
    >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0 $W
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
mkdir -p /var/log/rux $W/conf

# The bundle: the older test engine and two listed packages.
echo "a=1" >$W/conf/settings.ini
"$SRC/sim/fixtures/make-bundle" --engine "$B/testset/engine742" --bp bp100.xml:1.2.3:4 \
    --registry --remaining --package "$B/testset/listed/listed-firmware.nqexe" \
    --package "$B/testset/listed/listed-unsigned-1.0.noarch.rpm" \
    --conf listed-unsigned-1.0.noarch=$W/conf --component listed-unsigned-1.0.noarch.rpm \
    $W/sched.iso >/dev/null || fail "bundle"
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URI\",\"file\":\"$W/sched.iso\"}"

# The fake engine: the dry run finds the package needed, the deploy run
# installs it and asks for a restart.
python3 - <<'PY' || fail "scenario"
import json
name = "listed-unsigned-1.0.noarch.rpm"
report = ('<?xml version="1.0" encoding="UTF-8"?>\n<combinedreport><updatetobeappliedreport><system>'
          "<needs_install><component><filename>%s</filename><name>N %s</name><version>1.0</version>"
          "</component></needs_install><has_failed_dependencies>false</has_failed_dependencies>"
          "<has_omitted_components>false</has_omitted_components></system></updatetobeappliedreport>"
          "<inventoryreport><component><filename>%s</filename><typeofcomponent>Firmware"
          "</typeofcomponent></component></inventoryreport></combinedreport>") % (name, name, name)
details = ("<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1"
           "</NodeReturnCode><ComponentResults><Component><ComponentName>%s</ComponentName>"
           "<InstalledVersion>1.0</InstalledVersion><PreviousVersion>0.9</PreviousVersion>"
           "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired"
           "</ComponentReturnCode></Component></ComponentResults></InstallDetails>") % name
json.dump({"version": "7.4.2", "stage": {"exit": 0, "report": report},
           "deploy": {"exit": 1, "install_details": details}},
          open("/run/kiv-sim/fakerux.json", "w"))
PY

# The agent registered as the BMC's provider, its own settings idle.
rest register >/dev/null || fail "provider"
rest credentials save >/dev/null || fail "credentials"
for kv in "Settings RequestStatus string Idle" "Settings StageRetryCount int 0" \
    "Settings StageRetryDelay int 1" "Settings DirectDeploy bool false" \
    "Settings SaveLogs bool false" "Settings WaitTimeInSeconds int 0" \
    "VRKIV Mode string ondemand" "VRKIV StagingDirectory string $S" \
    "VRKIV Verify string noAutoVerify"; do
    # shellcheck disable=SC2086
    rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
done
rest state set VRKIV OperationRequestor string "OS Administrator" | grep -qx 'result: 0' ||
    fail "state set OperationRequestor"

# The manager's request: stage now, deploy at 08:20, 20 minutes ahead of
# the BMC's clock.
put $SERVER '{"State":"Idle","InstallState":"Uninitialized","OperationRequestor":"VRQuarry","ApplianceUri":""}'
put $APPLIANCE '{"BaselineUri":"'$URI'","InstallType":"FirmwareAndOSDrivers","ForceInstall":false,"InstallState":{"State":"Pending","MessageID":"","AdditionalMessageIDs":[],"UpdateSubOperationAllowed":"StageDeploy"},"InstallSchedule":{"DateTime":"'$AT'","ScheduleOptions":"StageImmediately"}}'

stages=$(operations stage)
deploys=$(operations deploy)
echo "--- kiv -set mode=autodeploy pollingintervalinminutes=60"
out=$($KIV -set mode=autodeploy pollingintervalinminutes=60 </dev/null 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "set: exit status $status"
echo "$out" | grep -qx 'Set Mode: autodeploy' || fail "set: no mode text"
for _ in $(seq 200); do [ -s $PIDFILE ] && break; sleep 0.1; done
[ -s $PIDFILE ] || fail "no service started"

# ---- the first cycle: the schedule is new; the stage runs at once and the
# deploy waits.
wait_run 1
echo "--- first cycle: $(member RequestStatus) $(member MessageID), schedule $(member Schedule.ScheduleStatus)"
run_log 1 | grep -q 'Schedule current State = Pending.' || fail "first cycle: not a new schedule"
run_log 1 | grep -q 'Schedule Option = StageImmediately.' || fail "first cycle: option"
run_log 1 | grep -q 'Schedule stage completed with return code : Success.' ||
    fail "first cycle: stage"
run_log 1 | grep -q 'Performing schedule deploy.' && fail "first cycle: deployed before the time"
svclog | grep -q 'Mode of update is detected as 85' || fail "first cycle: not the baseline road"
# Staged while a scheduled deploy waits: "Scheduled".
[ "$(member RequestStatus)" = Scheduled ] || fail "first cycle: request $(member RequestStatus)"
[ "$(member MessageID)" = Success ] || fail "first cycle: message $(member MessageID)"
[ "$(member Schedule.ScheduleStatus)" = Waiting ] || fail "first cycle: schedule status"
[ "$(member Schedule.DateTime)" = $AT ] || fail "first cycle: schedule time $(member Schedule.DateTime)"
[ "$(operations stage)" = $((stages + 1)) ] || fail "first cycle: not one dry run"
[ "$(operations deploy)" = "$deploys" ] || fail "first cycle: the engine deployed"
[ -f $S/listed-unsigned-1.0.noarch.rpm ] || fail "first cycle: nothing staged in $S"

if [ "$ROW" = full ]; then
    # ---- the next cycles only wait: ten scaled minutes later, still 20
    # minutes to go by the frozen clock.
    wait_run 3
    for n in 2 3; do
        run_log $n | grep -q 'Schedule current State = WaitingForDeploy.' ||
            fail "cycle $n: $(run_log $n | head -n 3)"
        run_log $n | grep -q 'Waiting .... 20 minutes left for schedule time.' ||
            fail "cycle $n: no wait line"
    done
    svclog | grep -q 'there is a schedule deploy pending, sync will happen in every 10 minutes.' ||
        fail "no 10-minute cycle line"
    # The waiting passes start at least the scaled 10 minutes (6 s) apart,
    # and well short of the scaled polling interval (36 s).
    gap=$(svclog | grep 'Polling interval reached' | head -n 2 | python3 -c '
import re, sys
from datetime import datetime
stamps = []
for line in sys.stdin:
    m = re.search(r"(\w{3}-\d\d-\d{4} \d\d:\d\d:\d\d):(\d{3}) ([ap]m)", line)
    stamps.append(datetime.strptime("%s.%s %s" % m.groups(), "%b-%d-%Y %I:%M:%S.%f %p"))
print(int((stamps[1] - stamps[0]).total_seconds() * 1000))')
    echo "--- between two waiting cycles: $gap ms"
    [ "$gap" -ge 6000 ] || fail "cycles $gap ms apart, before the scaled 10 minutes"
    [ "$gap" -lt 36000 ] || fail "cycles $gap ms apart: the polling interval, not 10 minutes"
    [ "$(operations deploy)" = "$deploys" ] || fail "20 minutes ahead: the engine deployed"

    # 60 s ahead is not yet arrived.
    clock_then_run 2026-12-16T08:19:00Z
    wait_run $NEXT
    run_log $NEXT | grep -q 'Waiting .... 1 minutes left for schedule time.' ||
        fail "60 s ahead: $(run_log $NEXT)"
    [ "$(operations deploy)" = "$deploys" ] || fail "60 s ahead: the engine deployed"
    # 59 s ahead is.
    clock_then_run 2026-12-16T08:19:01Z
else
    clock_then_run 2026-12-16T08:20:30Z
fi

# ---- at the time: the cycle deploys and the schedule is completed.
wait_run $NEXT 'Schedule status set = Completed'
echo "--- at the schedule: $(member RequestStatus) $(member MessageID), schedule $(member Schedule.ScheduleStatus)"
run_log $NEXT | grep -q 'Schedule time arrived with 0 minutes difference in scheduled time.' ||
    fail "at the time: $(run_log $NEXT)"
run_log $NEXT | grep -q 'Performing schedule deploy.' || fail "at the time: no deploy"
[ "$(operations deploy)" = $((deploys + 1)) ] || fail "at the time: not one deploy run"
[ "$(operations stage)" = $((stages + 1)) ] || fail "at the time: staged again"
[ "$(member RequestStatus)" = InstalledPendingReboot ] ||
    fail "at the time: request $(member RequestStatus)"
[ "$(member Schedule.ScheduleStatus)" = Completed ] ||
    fail "at the time: schedule status $(member Schedule.ScheduleStatus)"
additional | grep -q '^ScheduleMissed\|^UnsupportedModeForSchedule\|^InvalidScheduleTime' &&
    fail "a schedule failure written: $(additional)"

# ---- the cycle after: the finished schedule is not opened again, whatever
# the frozen clock says.
clock_then_run 2026-12-16T08:21:00Z
wait_pass $((NEXT - 1))
echo "--- the cycle after: $(member RequestStatus) $(member MessageID), schedule $(member Schedule.ScheduleStatus)"
[ "$(member Schedule.ScheduleStatus)" = Completed ] ||
    fail "the cycle after: schedule status $(member Schedule.ScheduleStatus)"
[ "$(member RequestStatus)" = InstalledPendingReboot ] ||
    fail "the cycle after: request $(member RequestStatus)"
additional | grep -q '^ScheduleMissed' && fail "the cycle after: a schedule failure: $(additional)"
[ "$(operations deploy)" = $((deploys + 1)) ] || fail "the cycle after: deployed again"
stop_service

echo SCRIPT-TEST-PASSED
