#!/bin/bash
# kiv-updatetool configure inside sim/sandbox --bmc --pci DIR (a type-6 BMC
# on the local channel), as a new user would run it: a BIOS task and a
# storage task in the agent's task list, their programs made by
# make-config-program and left in the blob store in chunks, the keys and
# signatures in the signature folder. Both run in Order and end
# "Activated" with "Success" in both task lists.
set -u
B=$1
SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
W=/tmp/configure-e2e
RUNS=$W/runs.txt
mkdir -p $W /run/configure-e2e /opt/kiv/signature_files
# "python" as the agent looks it up.
ln -sf /usr/bin/python3 /run/configure-e2e/python
PATH=/run/configure-e2e:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

ctl '{"cmd":"facts","generation":6,"security_state":3}'
printf 'Module                  Size  Used by\nvroxa                  45056  0\n' >/usr/lib/kiv-sim/lsmod

MAKE=$SRC/sim/fixtures/make-config-program
$MAKE --out $W/bios --name biosActuatorZIP --exit 0 --touch $RUNS --chunks 4 >/dev/null ||
    fail "bios program"
$MAKE --out $W/storage --name localStorageActuatorZIP --exit 16 --touch $RUNS --chunks 4 \
    --key-from $W/bios >/dev/null || fail "storage program"
for d in bios storage; do
    cp $W/$d/*.pub $W/$d/*.sig /opt/kiv/signature_files/ || fail "staging $d keys"
    for f in $W/$d/chunks/*; do
        json=$(python3 -c 'import json,sys; print(json.dumps({"cmd":"blob-put","namespace":"tmp",
"name":sys.argv[1].rsplit("/",1)[1],"hex":open(sys.argv[1],"rb").read().hex()}))' "$f")
        ctl "$json"
    done
done

tasks=$(tr -d '\n' <<'JSON'
{"TaskSettings":[
{"Properties":{"BaselineSettings":{"Type":"STORAGE","Order":2,"ProgramName":"/tmp/localStorageActuatorZIP","SourceUri":"http://depot.example.com/c.img"},"TaskResults":{"TaskState":"Pending","MessageID":"None"}}},
{"Properties":{"BaselineSettings":{"Type":"BIOS","Order":1,"ProgramName":"/tmp/biosActuatorZIP","SourceUri":"http://depot.example.com/c.img"},"TaskResults":{"TaskState":"Pending","MessageID":"None"}}}]}
JSON
)
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrkiv/tasksettings\",\"value\":$tasks}"
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrserversettings/tasksettings\",\"value\":$tasks}"

out=$("$B/bin/kiv-updatetool" configure options=bios,localstorage)
status=$?
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "result line"
[ "$status" = 0 ] || fail "exit status $status"
order=$(sed 's/.*configure\///' $RUNS | tr '\n' ' ')
[ "$order" = "biosActuatorZIP localStorageActuatorZIP " ] || fail "run order: $order"
for path in vrkiv/tasksettings vrserversettings/tasksettings; do
    list=$("$B/bin/kiv-bmcctl" "{\"cmd\":\"resource-get\",\"path\":\"/redfish/v1/systems/1/$path\"}")
    [ "$(echo "$list" | grep -o '"TaskState":"Activated"' | wc -l)" = 2 ] ||
        fail "$path: not both Activated: $list"
    [ "$(echo "$list" | grep -o '"MessageID":"Success"' | wc -l)" = 2 ] ||
        fail "$path: not both Success: $list"
done

# A run killed while its program runs leaves "Running" behind; the next
# run marks that task Failed instead of skipping it as done.
$MAKE --out $W/slow --name biosActuatorZIP --sleep 120 --chunks 4 --key-from $W/bios >/dev/null ||
    fail "slow bios program"
cp $W/slow/*.sig /opt/kiv/signature_files/ || fail "staging the slow program's signature"
for f in $W/slow/chunks/*; do
    json=$(python3 -c 'import json,sys; print(json.dumps({"cmd":"blob-put","namespace":"tmp",
"name":sys.argv[1].rsplit("/",1)[1],"hex":open(sys.argv[1],"rb").read().hex()}))' "$f")
    ctl "$json"
done
pending=$(tr -d '\n' <<'JSON'
{"TaskSettings":[
{"Properties":{"BaselineSettings":{"Type":"BIOS","Order":1,"ProgramName":"/tmp/biosActuatorZIP","SourceUri":"http://depot.example.com/c.img"},"TaskResults":{"TaskState":"Pending","MessageID":"None"}}}]}
JSON
)
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrkiv/tasksettings\",\"value\":$pending}"
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrserversettings/tasksettings\",\"value\":$pending}"
"$B/bin/kiv-updatetool" configure options=bios >/dev/null 2>&1 &
tool=$!
agent_list() {
    "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/tasksettings"}'
}
for _ in $(seq 1 600); do
    agent_list | grep -q '"TaskState":"Running"' && break
    sleep 0.1
done
agent_list | grep -q '"TaskState":"Running"' || fail "the slow run never wrote Running"
# The program's pids (the bracket keeps grep's own command line out).
programs() {
    grep -la 'configure/[b]iosActuatorZIP' /proc/[0-9]*/cmdline 2>/dev/null |
        cut -d/ -f3
}
for _ in $(seq 1 600); do
    [ -n "$(programs)" ] && break
    sleep 0.1
done
[ -n "$(programs)" ] || fail "the slow program never started"
kill -9 $tool
wait $tool 2>/dev/null
# The program goes with its agent.
for _ in $(seq 1 100); do
    [ -z "$(programs)" ] && break
    sleep 0.1
done
left=$(programs)
if [ -n "$left" ]; then
    for pid in $left; do kill -9 "$pid" 2>/dev/null; done
    fail "the program outlived its killed agent: $left"
fi
out=$("$B/bin/kiv-updatetool" configure options=bios)
echo "$out"
echo "$out" | grep -qx 'result: 1' || fail "a task left Running counted as done"
list=$(agent_list)
echo "$list" | grep -q '"TaskState":"Failed"' || fail "left Running: $list"
echo "$list" | grep -q '"MessageID":"UnableToRunScript"' || fail "no failure id: $list"
echo SCRIPT-TEST-PASSED
