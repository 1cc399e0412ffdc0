#!/bin/sh
# kiv-rest's walk of the task queue inside sim/sandbox --bmc-https-ca
# --pci DIR --record DIR --uptime DIR/uptime --os ubuntu2004, as the queue
# of a real update: a BMC item, an agent rpm item, a UEFI-only item and a
# "ResetServer" item of the agent, walked as DEPLOYREBOOT builds the
# executor. The first walk stops at the UEFI item and restarts the server;
# after the restart the second walk takes the reset and leaves every item
# final. Prints the items' states, MessageID and the stand-ins' record
# after each walk.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
get() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$1"'"}'; }
rest() { KIV_REST_PASSWORD=Qd-Pw-4600 "$B/bin/kiv-rest" --user qwuser "$@"; }
Q=/redfish/v1/UpdateService/UpdateTaskQueue
R=/redfish/v1/UpdateService/ComponentRepository
P=/redfish/v1/systems/1/vrkiv
LOG=/run/kiv-sim/standins.log
[ -f /run/kiv-sim/uptime ] || fail "needs --uptime /run/kiv-sim/uptime"
grep -q Ubuntu /etc/issue || fail "needs --os ubuntu2004"
boot=$(($(date +%s) - 3600))
uptime() { printf '%s.00 100.00\n' $(($(date +%s) - boot)) > /run/kiv-sim/uptime; }
uptime
mkdir -p -m 700 /opt/kiv/6_7_0_0
chmod 755 /var/tmp

show() {
    echo "== $1"
    for n in 1 2 3 4; do
        echo "item $n: $(get "$Q/$n" | grep -o '"State":"[A-Za-z]*"')"
    done
    echo "MessageID: $(get "$P/Settings" | grep -o '"MessageID":"[A-Za-z]*"')"
    echo "stand-ins:"
    cat "$LOG" 2>/dev/null
}

sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"qwuser","password":"Qd-Pw-4600"}'
ctl '{"cmd":"facts","clock":"frozen","datetime":"2026-03-01T10:00:00Z"}'
ctl '{"cmd":"resource-put","path":"'"$P"'","value":{"@odata.type":"#VrKiv.v6_7_0.VrKiv","PollingIntervalInMinutes":5,"StagingDirectory":"/var/tmp/stage","Mode":"ondemand","OperationRequestor":"OS Administrator","LastBootUptime":"None","ServiceVersion":"6.7.0","IsSelfUpdate":false}}'
ctl '{"cmd":"resource-put","path":"'"$P"'/Settings","value":{"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Staged","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"},"RebootAllowed":false,"Retries":3,"EnableOxaQueuedUpdates":true}}'
rm -f "$LOG" /run/kiv-sim/standins.json

# The gate under this identity.
out=$(rest queue allowed) || fail "allowed: $out"
echo "$out" | grep -qx 'answer: yes' || fail "gate: $out"

ctl '{"cmd":"repo-put","name":"drv.rpm","text":"package"}'
ctl '{"cmd":"resource-put","path":"'"$R"'/drv","value":{"Name":"Driver","Filename":"drv.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-s"}}'
ctl '{"cmd":"resource-put","path":"'"$Q"'/1","value":{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"bmc.bin"}}'
ctl '{"cmd":"resource-put","path":"'"$Q"'/2","value":{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R"'/drv"}}'
ctl '{"cmd":"resource-put","path":"'"$Q"'/3","value":{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Uefi"],"Filename":"bios.bin"}}'
ctl '{"cmd":"resource-put","path":"'"$Q"'/4","value":{"State":"Pending","Command":"ResetServer","UpdatableBy":["RuntimeAgent"]}}'
# The BMC applies its own item after the walk has looked twice.
ctl '{"cmd":"task-advance","path":"'"$Q"'/1","after_reads":2,"state":"Complete","result":{"MessageId":"Success"}}'

out=$(rest --reboot-allowed queue walk)
echo "$out"
show "after the first walk"
echo "$out" | grep -qx 'result: 0' || fail "first walk result"
get "$Q/1" | grep -q '"State":"Complete"' || { grep -h "oxaqueued\|askQueue\|ERROR" /var/tmp/kiv/kivrest*.log | tail -30; fail "BMC item"; }
get "$Q/2" | grep -q '"State":"Complete"' || fail "agent item"
get "$Q/3" | grep -q '"State":"Pending"' || fail "UEFI item waits"
get "$Q/4" | grep -q '"State":"Pending"' || fail "reset not yet"
get "$P/Settings" | grep -q '"MessageID":"OxaQueuedUpdateRebootRequired"' || fail "first MessageID"
get "$P/Settings" | grep -q '"InstallOrStageOccurredViaMode":"DeployedInOnDemandOxaQueuedMode"' ||
    fail "deploy mode"
grep -q '"call":"installComponent"' "$LOG" || fail "installed"
grep -q '"call":"execute","executor":"reboot"' "$LOG" || fail "reboot"
! grep -q '"call":"importKnownKeys"' "$LOG" || fail "no key import under Ubuntu"
get "$P" | grep -q '"LastBootUptime":"2026' || fail "boot time recorded"

# The server restarted; UEFI applied its component during the boot.
rm -f "$LOG"
boot=$(($(date +%s) - 60))
uptime
ctl '{"cmd":"task-advance","path":"'"$Q"'/3","after_reads":0,"state":"Complete","result":{"MessageId":"Success"}}'
out=$(rest --reboot-allowed queue walk)
echo "$out"
show "after the second walk"
# The reset is handed over: the walk ends there as done, the queue's
# completion is left to the walk after the restart.
echo "$out" | grep -qx 'result: 0' || fail "second walk result"
echo "$out" | grep -qx 'status: 87' || fail "second walk status"
for n in 1 2 3 4; do
    get "$Q/$n" | grep -q '"State":"Complete"' || fail "item $n final"
done
grep -q '"call":"setResetServerTask","value":true' "$LOG" || fail "queue's override"
grep -q '"call":"execute","executor":"reboot"' "$LOG" || fail "reset carried out"
echo SCRIPT-TEST-PASSED
