#!/bin/bash
# kiv-updatetool schedule inside sim/sandbox with the emulator's HTTPS road
# and its clock frozen, as a new user would drive it: a manager's schedule
# 20 minutes ahead with "StageImmediately", the scripted stage and deploy.
# Each tool run is a new agent process: the deploy stand-in counts its
# calls across them, so the refused deploy of one cycle and the successful
# one of the next are two runs.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
PW=Sched-Pw-3318-secret
export KIV_REST_USER=suser KIV_REST_PASSWORD=$PW
export KIV_STANDINS=/run/kiv-sim/schedule-standins.json
rest() { /opt/kiv/bin/kiv-rest --user suser "$@"; }
tool() { "$B/bin/kiv-updatetool" schedule "$@"; }
value() { rest state get "$@" | sed -n 's/^value: //p'; }
LOG=/run/kiv-sim/standins.log
URI=https://images.example/baseline-2026.iso

ctl '{"cmd":"https-user","user":"suser","password":"'$PW'"}'
ctl '{"cmd":"facts","datetime":"2026-12-16T08:00:00Z","clock":"frozen"}'
printf "[timeouts]\nvnic_probe_pause_ms=100\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
mkdir -p /run/kiv-sim
out=$(rest state provider force) || fail "provider: $out"
out=$(rest state set VRKIV Mode string AutoDeploy) || fail "mode: $out"
out=$(rest state set VRKIV OperationRequestor string VRQuarry) || fail "requestor: $out"
out=$(rest state set Settings RequestStatus string Pending) || fail "request: $out"
out=$(rest state set Settings UriBaseline string $URI) || fail "baseline: $out"
# The manager's own request, as the agent's copy of its namespace holds it.
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":{"State":"Idle","OperationRequestor":"VRQuarry","BaselineUri":"'$URI'","InstallState":{"State":"Scheduled"}}}'
out=$(rest state sync-db appliance) || fail "appliance copy: $out"
out=$(rest state set Settings Schedule object \
    '{"DateTime":"2026-12-16T08:20:00Z","ScheduleOptions":"StageImmediately","ScheduleStatus":"Waiting"}') ||
    fail "schedule: $out"
cat >$KIV_STANDINS <<'JSON'
{"stage":{"results":[34],"writes":[{"RequestStatus":"Staged"}]},
 "deploy":{"results":[50,34],"writes":[{},{"RequestStatus":"Activated"}]}}
JSON
rm -f $LOG

# The first cycle stages and waits; the next one only waits.
out=$(tool --code 2 --runs 2)
status=$?
echo "$out"
[ "$status" = 1 ] || fail "exit status $status"
[ "$out" = "$(printf 'result: 34\ncode: 6\nresult: 1\ncode: 6')" ] || fail "waiting: $out"
[ "$(value Settings RequestStatus string)" = Staged ] || fail "request after the stage"

# Past the time: the engine is busy once, then the deploy runs.
ctl '{"cmd":"facts","datetime":"2026-12-16T08:20:30Z","clock":"frozen"}'
out=$(tool --code 6)
echo "$out"
[ "$out" = "$(printf 'result: 50\ncode: 6')" ] || fail "refused deploy: $out"
out=$(tool --code 6)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "exit status $status"
[ "$out" = "$(printf 'result: 34\ncode: 8')" ] || fail "deploy: $out"
[ "$(value Settings RequestStatus string)" = Activated ] || fail "request after the deploy"
rest state get Settings Schedule object | grep -q '"ScheduleStatus": *"Completed"' ||
    fail "schedule status: $(rest state get Settings Schedule object)"
[ "$(grep -c '"executor":"stage"' $LOG)" = 1 ] || fail "stage calls: $(cat $LOG)"
[ "$(grep -c '"executor":"deploy"' $LOG)" = 2 ] || fail "deploy calls: $(cat $LOG)"
cat /var/tmp/kiv/*.log | grep -q 'Deploy not permitted at this moment.' || fail "refusal not logged"
"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv/*.log >/dev/null && fail "password in the log"

# Words the tool does not know.
for words in "--code 9" "--runs 0" "--code" "--code 2 --code 3" "now"; do
    # shellcheck disable=SC2086
    tool $words >/dev/null 2>&1
    [ $? = 2 ] || fail "usage of: $words"
done
echo SCRIPT-TEST-PASSED
