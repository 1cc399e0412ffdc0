#!/bin/sh
# kiv-rest's queued-update and schedule commands inside sim/sandbox
# --bmc-https-ca --pci DIR (virtual NIC): the decision as the queue's items
# finish and the settings record the completion, the queue state, the
# reboot need, the schedule status written into the settings and derived
# from an appliance schedule a minute past, and a typed read's exception.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
rest() { KIV_REST_PASSWORD=Qu-Pw-5120 "$B/bin/kiv-rest" --user quser "$@"; }
settings() {
    ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":{"EnableOxaQueuedUpdates":true,"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Rebooting"},"RebootAllowed":false,"MessageID":"'"$1"'","Schedule":{"DateTime":"","ScheduleStatus":"Idle"}}}'
}
item() {
    ctl '{"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1","value":{"State":"'"$1"'","UpdatableBy":["Bmc"],"Result":{"MessageId":"Vrn.2.1.SystemResetRequired"}}}'
}

# Each run probes the virtual NIC afresh; its 10 s pauses pass in 100 ms.
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"quser","password":"Qu-Pw-5120"}'
ctl '{"cmd":"facts","datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":{"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand","OperationRequestor":"OS Administrator","IsSelfUpdate":false,"@odata.type":"#VrKiv.v6_7_0.VrKiv"}}'
settings Other
item Pending

out=$(printf '%s\n' decide decision queue-state | rest -) || fail "pending run: $out"
echo "$out"
[ "$(echo "$out" | grep -c '^decision: 86$')" = 2 ] || fail "pending decision and stored id"
echo "$out" | grep -qx 'state: 86' || fail "queue state"
echo "$out" | grep -qx 'entries: 1' || fail "entry count"

item Complete
out=$(rest decide) || fail "finished run"
echo "$out" | grep -qx 'decision: 87' || fail "finished, reboot owed: $out"
settings OxaQueuedUpdateCompleted
out=$(printf '%s\n' decide reboot-needed "schedule-set 3" | rest -) || fail "completed run: $out"
echo "$out"
echo "$out" | grep -qx 'decision: 89' || fail "completed"
echo "$out" | grep -qx 'answer: yes' || fail "reboot needed"
echo "$out" | grep -qx 'text: Missed' || fail "schedule-set text"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/Settings"}' |
    grep -q '"ScheduleStatus" *: *"Missed"' || fail "the status reached the settings"

ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":{"EnableOxaQueuedUpdates":true,"BaselineUri":"None","InstallState":{"State":"Staged","InstallOrStageOccurredViaMode":"StagedInAutoMode","AdditionalMessageIDs":[]},"InstallSchedule":{"DateTime":"2026-12-15T16:20:15+00:00","ScheduleOptions":"StageImmediatelyAndRetryAtDeployTime"}}}'
out=$(rest schedule-from-appliance) || fail "appliance run: $out"
echo "$out"
echo "$out" | grep -qx 'code: 7' || fail "appliance code"
echo "$out" | grep -qx 'text: In Progress' || fail "appliance text"
echo "$out" | grep -q '^record: {.*"DateTime":"2026-12-15T16:20:15+00:00".*"ScheduleStatus":"In Progress"' ||
    fail "schedule record"

ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":{"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Rebooting"},"RebootAllowed":false}}'
out=$(printf '%s\n' decide decision | rest -)
[ $? = 1 ] || fail "exit 0 after an exception"
echo "$out" | grep -qx 'exception: Type mismatch when reading field EnableOxaQueuedUpdates from Oxa' ||
    fail "exception line: $out"
echo "$out" | grep -qx 'decision: 85' || fail "the stored decision changed: $out"
echo SCRIPT-TEST-PASSED
