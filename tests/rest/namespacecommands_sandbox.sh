#!/bin/sh
# kiv-rest's ns, vmedia and facts commands inside sim/sandbox
# --bmc-https-ca --pci DIR (virtual NIC): one adapter for a whole script,
# the lines each command prints, usage errors, and no secret in the logs.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }

ctl '{"cmd":"https-user","user":"nsuser","password":"Ns-Pw-3391"}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["DVD"]}]}'
ctl '{"cmd":"managers","external":["VRN Quarry 3.1"]}'
ctl '{"cmd":"facts","datetime":"2026-12-15T16:21:15+00:00","clock":"frozen","security_state":6}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":{"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand","OperationRequestor":"OS Administrator"}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":{"Id":"s"}}'

out=$(cat <<'SCRIPT' | KIV_REST_PASSWORD=Ns-Pw-3391 "$B/bin/kiv-rest" --user nsuser -
ns read kiv
ns exists
ns get "" 
ns patch-member settings Mode 3 "{\"Mode\":\"autostage\"}"
ns put settings "{\"RequestStatus\":\"Idle\"}"
vmedia find DVD
vmedia insert DVD https://depot:Dvd-Secret-8@host/b.iso
vmedia inserted DVD
vmedia eject DVD
facts datetime
facts security
facts quarry
facts cac
ns frobnicate
SCRIPT
)
status=$?
echo "$out"
[ "$status" = 2 ] || fail "exit $status (a usage error makes it 2)"
echo "$out" | grep -q '^record: {.*"Mode":"ondemand"' || fail "ns read kiv"
echo "$out" | grep -qx 'exists: yes' || fail "ns exists"
echo "$out" | grep -qx 'uri: /redfish/v1/Managers/1/VirtualMedia/2' || fail "vmedia find"
echo "$out" | grep -qx 'inserted: yes' || fail "vmedia inserted"
echo "$out" | grep -qx 'value: 2026-12-15T16:21:15+00:00' || fail "facts datetime"
echo "$out" | grep -qx 'value: CNSA' || fail "facts security"
echo "$out" | grep -qx 'value: yes' || fail "facts quarry"
echo "$out" | grep -qx 'value: certificate-login no strict-cac no' || fail "facts cac"
echo "$out" | grep -qx 'error: usage' || fail "usage line"
# The invalid settings record was not sent; the member patch was.
[ "$(echo "$out" | grep -c '^result: 1$')" = 1 ] || fail "one failed command"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/Settings"}' |
    grep -q '"Mode":"autostage"' || fail "member patch did not arrive"
for s in Dvd-Secret-8 Ns-Pw-3391; do
    "$(dirname "$0")/../common/secret-in-logs" $s /var/tmp/kiv >/dev/null && fail "secret in /var/tmp/kiv"
done
echo "$out" | grep -q 'Dvd-Secret-8' && fail "secret printed"
echo SCRIPT-TEST-PASSED
