#!/bin/sh
# kiv-rest's queued-update executor commands inside sim/sandbox
# --bmc-https-ca --pci DIR: the judgements of an item read from the
# emulator, the version comparison, and deployment of a repository
# component with an allowed and a refused execution-parameter text.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
rest() { KIV_REST_PASSWORD=Qd-Pw-4400 "$B/bin/kiv-rest" --user qduser "$@"; }
Q=/redfish/v1/UpdateService/UpdateTaskQueue
R=/redfish/v1/UpdateService/ComponentRepository
component() {
    ctl '{"cmd":"resource-put","path":"'"$R"'/c1","value":{"Name":"Driver","Filename":"drv.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"'"$1"'"}}'
}

sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"qduser","password":"Qd-Pw-4400"}'
mkdir -p /var/tmp/stage && chmod 755 /var/tmp /var/tmp/stage
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":{"StagingDirectory":"/var/tmp/stage","ServiceVersion":"1.0.0","IsSelfUpdate":false,"@odata.type":"#VrKiv.v6_7_0.VrKiv"}}'
ctl '{"cmd":"resource-put","path":"'"$Q"'/1","value":{"State":"Pending","Command":"applyupdate","UpdatableBy":["Bmc"],"Result":{"MessageId":"Vrn.2.1.SystemResetRequired"},"Component":"'"$R"'/c1"}}'
ctl '{"cmd":"repo-put","name":"drv.rpm","text":"package"}'
component "-s"

out=$(rest queue judge "$Q/1") || fail "judge: $out"
echo "$out"
echo "$out" | grep -qx 'agent: no yes' || fail "agent"
echo "$out" | grep -qx 'bmc-only: yes' || fail "bmc-only"
echo "$out" | grep -qx 'uefi-only: no' || fail "uefi-only"
echo "$out" | grep -qx 'failure: no' || fail "failure"
echo "$out" | grep -qx 'reboot-required: yes' || fail "reboot"
echo "$out" | grep -qx 'command: 0' || fail "command"

out=$(rest queue newer 2.1.1 2.1.0.99) || fail "newer: $out"
echo "$out" | grep -qx 'answer: yes' || fail "newer answer"
out=$(rest queue newer 2.1 2.1.0)
echo "$out" | grep -qx 'answer: no' || fail "equal answer"

out=$(rest queue deploy "$Q/1" 5000) || fail "allowed deploy: $out"
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "allowed result"
echo "$out" | grep -q '^update: .*"State": *"Complete"' || fail "allowed state"
echo "$out" | grep -qx 'failure-seen: no' || fail "allowed failure flag"
[ -f /var/tmp/stage/drv.rpm ] || fail "downloaded"
grep -q '"args":\["-s"\]' /run/kiv-sim/standins.log || fail "installer arguments"
grep -q '"timeout_ms":5000' /run/kiv-sim/standins.log || fail "installer time-out"

rm -f /var/tmp/stage/drv.rpm
component "--nosignature"
out=$(rest queue deploy "$Q/1")
echo "$out"
echo "$out" | grep -qx 'result: 96' || fail "refused result"
echo "$out" | grep -q 'UpdateBadParameter' || fail "refused message id"
echo "$out" | grep -qx 'failure-seen: yes' || fail "refused failure flag"
[ ! -e /var/tmp/stage/drv.rpm ] || fail "nothing downloaded"
echo SCRIPT-TEST-PASSED
