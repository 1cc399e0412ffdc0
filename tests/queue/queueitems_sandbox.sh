#!/bin/sh
# kiv-rest's item and restart commands inside sim/sandbox --bmc-https-ca
# --pci DIR --record DIR --uptime DIR/uptime --boot-id DIR/boot_id: a schedule, a "Wait" and a
# "ResetServer" item of the agent taken with their PATCHes and the
# stand-in reboot, and the reboot check before and after the uptime file
# and the boot id say the server restarted.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
rest() { KIV_REST_PASSWORD=Qd-Pw-4500 "$B/bin/kiv-rest" --user qiuser "$@"; }
Q=/redfish/v1/UpdateService/UpdateTaskQueue
P=/redfish/v1/systems/1/vrkiv
[ -f /run/kiv-sim/uptime ] || fail "needs --uptime /run/kiv-sim/uptime"
# /proc/uptime as a server booted at $boot shows it, rewritten in place
# (the bind follows the inode, a rename would not be seen).
boot=$(($(date +%s) - 3600))
uptime() { printf '%s.00 100.00\n' $(($(date +%s) - boot)) > /run/kiv-sim/uptime; }
uptime
# The agent's local document directory.
mkdir -p -m 700 /opt/kiv/6_7_0_0

sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"qiuser","password":"Qd-Pw-4500"}'
ctl '{"cmd":"facts","clock":"frozen","datetime":"2026-03-01T10:00:00Z"}'
ctl '{"cmd":"resource-put","path":"'"$P"'","value":{"@odata.type":"#VrKiv.v6_7_0.VrKiv","PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv","Mode":"ondemand","OperationRequestor":"OS Administrator","LastBootUptime":"None"}}'
ctl '{"cmd":"resource-put","path":"'"$P"'/Settings","value":{"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle","OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"},"RebootAllowed":false,"Retries":3}}'
rm -f /run/kiv-sim/standins.log /run/kiv-sim/standins.json

ctl '{"cmd":"resource-put","path":"'"$Q"'/1","value":{"State":"Pending","Command":"Wait","WaitTimeSeconds":120,"StartAfter":"2026-03-01T11:00:00Z"}}'
out=$(rest queue schedule "$Q/1") || fail "schedule: $out"
echo "$out" | grep -qx 'code: 95' || fail "not yet due: $out"

ctl '{"cmd":"resource-put","path":"'"$Q"'/1","value":{"State":"Pending","Command":"Wait","WaitTimeSeconds":120}}'
out=$(rest queue take "$Q/1") || fail "take wait: $out"
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "wait result"
echo "$out" | grep -qx 'taken: yes' || fail "wait taken"
patches=$("$B/bin/kiv-bmcctl" '{"cmd":"https-requests"}' | tr '}' '\n' | grep -c '"method":"PATCH".*UpdateTaskQueue/1')
[ "$patches" -ge 2 ] || fail "wait PATCHes: $patches"
item=$("$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$Q"'/1"}')
echo "$item" | grep -q '"State":"Complete"' || fail "wait state: $item"
echo "$item" | grep -q '"ResultLog":"!KIV!"' || fail "wait mark: $item"
echo "$item" | grep -q '"MessageId":"Success"' || fail "wait result id: $item"

ctl '{"cmd":"resource-put","path":"'"$Q"'/2","value":{"State":"Pending","Command":"ResetServer"}}'
uptime
out=$(rest queue take "$Q/2")
echo "$out"
echo "$out" | grep -qx 'result: 34' || fail "reset result"
grep -q '"call":"setResetServerTask","value":true' /run/kiv-sim/standins.log || fail "reset task"
grep -q '"call":"execute","executor":"reboot"' /run/kiv-sim/standins.log || fail "reboot call"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$P"'"}' | grep -q '"LastBootUptime":"2026' ||
    fail "boot time recorded"

uptime
out=$(rest queue rebooted-since -) || fail "rebooted-since: $out"
echo "$out" | grep -qx 'answer: no' || fail "no restart yet: $out"
# The server restarted a minute ago: another boot id.
boot=$(($(date +%s) - 60))
uptime
python3 -c 'import uuid; print(uuid.uuid4())' >/run/kiv-sim/boot_id
out=$(rest queue rebooted-since -) || fail "rebooted-since after: $out"
echo "$out"
echo "$out" | grep -qx 'answer: yes' || {
    grep -h "boot time\|Recorded\|exception\|ERROR\|syncFromZEV\|Sync" /var/tmp/kiv/kivrest*.log | tail -30
    fail "restart seen: $out"
}
echo SCRIPT-TEST-PASSED
