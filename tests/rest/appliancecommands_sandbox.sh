#!/bin/sh
# kiv-rest's appliance commands inside sim/sandbox --bmc-https-ca --pci DIR
# (virtual NIC): the appliance posts a "Pending" request, the agent checks
# it, takes the operation over and copies the request into its settings;
# an appliance member the agent does not know fails the check.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
get() { "$B/bin/kiv-bmcctl" "{\"cmd\":\"resource-get\",\"path\":\"$1\"}"; }
rest() { KIV_REST_PASSWORD=Ap-Pw-6107 "$B/bin/kiv-rest" --user auser "$@"; }
appliance=/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings

# Each run probes the virtual NIC afresh; its 10 s pauses pass in 100 ms.
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"auser","password":"Ap-Pw-6107"}'
ctl '{"cmd":"facts","datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":{"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand","OperationRequestor":"OS Administrator","@odata.type":"#VrKiv.v6_7_0.VrKiv"}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":{"EnableOxaQueuedUpdates":false,"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Rebooting"},"RebootAllowed":false,"Schedule":{"DateTime":"","ScheduleStatus":"Idle"}}}'
ctl '{"cmd":"resource-put","path":"'$appliance'","value":{"EnableOxaQueuedUpdates":true,"BaselineUri":"http://depot.example.com/bundle.iso","InstallType":"FirmwareOnly","ForceInstall":true,"InstallState":{"State":"Pending","MessageID":"","UpdateSubOperationAllowed":"Allow"},"InstallSchedule":{"DateTime":"2026-12-15T18:00:00+00:00","ScheduleOptions":"StageAlongWithDeploy"}}}'

out=$(printf '%s\n' "appliance validate" "appliance requestor decide" "appliance sync-in" | rest -) ||
    fail "run: $out"
echo "$out"
[ "$(echo "$out" | grep -c '^result: 0$')" = 3 ] || fail "results"
get /redfish/v1/systems/1/vrkiv | grep -q '"OperationRequestor" *: *"VRQuarry"' || fail "requestor"
settings=$(get /redfish/v1/systems/1/vrkiv/Settings)
echo "$settings" | grep -q '"RequestStatus" *: *"Pending"' || fail "request copied"
echo "$settings" | grep -q '"UriBaseline" *: *"http://depot.example.com/bundle.iso"' || fail "baseline"
echo "$settings" | grep -q '"UpdateSubOperationAllowed" *: *"Allow"' || fail "sub-operation"
echo "$settings" | grep -q '"ScheduleStatus" *: *"Waiting"' || fail "schedule"

# The agent's state reported back: a member write of InstallState only.
out=$(printf '%s\n' "appliance validate" "write Settings RequestStatus string Staging" \
    "write Settings MessageID string KIV.1.Staging" "appliance sync-out" | rest -) ||
    fail "sync-out run: $out"
echo "$out" | tail -n 2 | grep -qx 'result: 0' || fail "sync-out result: $out"
state=$(get $appliance)
echo "$state" | grep -q '"State" *: *"Staging"' || fail "state reported"
echo "$state" | grep -q '"MessageID" *: *"KIV.1.Staging"' || fail "message id reported"
echo "$state" | grep -q '"InstallType" *: *"FirmwareOnly"' || fail "the request kept"
out=$(printf '%s\n' "appliance validate" "appliance messages KIV.1.Args a,,b split" | rest -) ||
    fail "messages run: $out"
echo "$out" | tail -n 2 | grep -qx 'result: 0' || fail "messages result: $out"
get /redfish/v1/systems/1/vrkiv/Settings | python3 -c '
import json, sys
ids = json.load(sys.stdin)["value"]["AdditionalMessageIDs"]
assert len(ids) == 10 and ids[0] == {"MessageID": "KIV.1.Args", "MessageArgs": ["a", "", "b"]}, ids
' || fail "message records"
out=$(rest appliance clear-messages appliance) || fail "clear-messages: $out"
get /redfish/v1/systems/1/vrkiv/Settings | grep -q AdditionalMessageIDs && fail "list kept"
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/tasksettings","value":{"TaskSettings":[{"Name":"Inventory","Interval":30},{"Name":"Stage","Interval":0}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/tasksettings","value":{"TaskSettings":[]}}'
out=$(rest appliance task-settings 2) || fail "task-settings past the list: $out"
grep -q 'Nothing to sync' /var/tmp/kiv/*.log || fail "task-settings line"
get /redfish/v1/systems/1/vrserversettings/tasksettings | grep -q Inventory && fail "copied"
out=$(rest appliance task-settings 1) || fail "task-settings: $out"
get /redfish/v1/systems/1/vrserversettings/tasksettings | grep -q '"Stage"' || fail "not copied"

ctl '{"cmd":"resource-put","path":"'$appliance'","value":{"InstallState":{"State":"Pending"},"Retries":3}}'
out=$(rest appliance validate)
[ $? = 1 ] || fail "exit 0 for an unknown member"
echo "$out" | grep -qx 'result: 1' || fail "validate result: $out"
grep -q 'KIV cannot understand member Retries on vrserversettings' /var/tmp/kiv/*.log ||
    fail "the refused member's line"
echo SCRIPT-TEST-PASSED
