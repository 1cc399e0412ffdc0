#!/bin/sh
# kiv-rest's cache and task-queue commands inside sim/sandbox
# --bmc-https-ca --pci DIR (virtual NIC): one namespace cache for a whole
# script (request counts from the emulator's log), the typed reads and
# their exception line, the writes, and a queue item with its component.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
requests() { "$B/bin/kiv-bmcctl" '{"cmd":"https-requests"}' | grep -o '"method"' | wc -l; }
settings_gets() {
    "$B/bin/kiv-bmcctl" '{"cmd":"https-requests"}' | grep -o '"method":"GET"[^}]*vrkiv/Settings/"' | wc -l
}

ctl '{"cmd":"https-user","user":"nsuser","password":"Ns-Pw-3391"}'
ctl '{"cmd":"facts","datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":{"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand","OperationRequestor":"OS Administrator","@odata.type":"#VrKiv.v6_7_0.VrKiv"}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":{"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Rebooting this server"},"Retries":3,"RebootAllowed":false}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/UpdateService/ComponentRepository/c1","value":{"Name":"BIOS","Filename":"firmware-bios.rpm","UpdatableBy":["Bmc"],"Criticality":"Critical"}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1","value":{"State":"Pending","Command":"ApplyUpdate","Component":"/redfish/v1/UpdateService/ComponentRepository/c1"}}'

before=$(settings_gets)
out=$(cat <<'SCRIPT' | KIV_REST_PASSWORD=Ns-Pw-3391 "$B/bin/kiv-rest" --user nsuser -
read Settings RequestStatus string
read Settings Retries long
read Settings RebootAllowed bool
read Settings Absent string
write Settings RequestStatus string Idle
write Settings RequestStatus string Pending
read Settings RequestStatus string
operation-mode
kiv-type
copy Settings
read updatetaskqueue Members@odata.count long
stamp
task-item /redfish/v1/UpdateService/UpdateTaskQueue/1
task-update /redfish/v1/UpdateService/UpdateTaskQueue/1 "{\"State\":\"Complete\"}"
task-download "" /var/tmp/kiv/x
read Settings
SCRIPT
)
status=$?
echo "$out"
after=$(settings_gets)
[ "$status" != 0 ] || fail "exit 0 after a usage error"
echo "$out" | grep -qx 'error: usage' || fail "usage line"
# One read for the script, and the adapter's read-back of the one PATCH sent
# (the unchanged write sends nothing).
[ $((after - before)) = 2 ] || fail "Settings read $((after - before)) times, not twice"
echo "$out" | grep -qx 'value: Idle' || fail "read string"
echo "$out" | grep -qx 'value: 3' || fail "read long"
echo "$out" | grep -qx 'value: false' || fail "read bool"
echo "$out" | grep -qx 'exception: Type mismatch when reading field Absent from Oxa' || fail "exception"
echo "$out" | grep -qx 'value: Pending' || fail "written value"
echo "$out" | grep -qx 'value: Online' || fail "operation-mode"
echo "$out" | grep -qx 'value: #VrKiv.v6_7_0.VrKiv' || fail "kiv-type"
echo "$out" | grep -q '^record: {.*"RequestStatus":"Pending"' || fail "copy"
echo "$out" | grep -qx 'value: 1' || fail "queue count"
echo "$out" | grep -q '^record: {.*"state":1.*"component":{.*"citicality":3' || fail "task-item"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/Settings"}' |
    grep -q '"RequestStatus" *: *"Pending"' || fail "the write reached the BMC"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv"}' |
    grep -q '"LastUpdatedOxaTimeStamp" *: *"2026-12-15T16:21:15+00:00"' || fail "stamp"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1"}' |
    grep -q '"State" *: *"Complete"' || fail "task-update"
echo SCRIPT-TEST-PASSED
