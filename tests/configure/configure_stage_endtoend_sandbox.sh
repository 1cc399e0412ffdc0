#!/bin/bash
# The two steps of a configure run with the real kiv, inside
# sim/sandbox --bmc --vmedia --pci DIR (a type-6 BMC on the local channel
# whose virtual media reach the host), as a new user would take them in the
# offline environment: "kiv -configure stage" brings the floppy that the
# task list names into the signature folder, then "kiv -configure
# options=bios" runs the BIOS task's signed program from the blob store.
# Without BRAMBLE the command refuses and runs nothing.
set -u
B=$1
SRC=$2
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 80
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
state() { "$B/bin/kiv-bmcctl" '{"cmd":"vmedia-state"}'; }
tasks() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/tasksettings"}'; }
KIV=/opt/kiv/bin/kiv
W=/tmp/configure-stage-e2e
RUNS=$W/runs.txt
URL=http://depot.example.com/config/signatures.img
mkdir -p $W /run/configure-stage-e2e
# "python" as the agent looks it up.
ln -sf /usr/bin/python3 /run/configure-stage-e2e/python
PATH=/run/configure-stage-e2e:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset BRAMBLE MINISOBRAMBLE
# The agent's pauses (the mounter's wait, REST retries) divided by 100.
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf

ctl '{"cmd":"facts","generation":6,"security_state":3}'
printf 'Module                  Size  Used by\nvroxa                  45056  0\n' >/usr/lib/kiv-sim/lsmod
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy","USBStick"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"Floppy","road":"device"}'

# The agent registered as the BMC's provider, as its installation leaves it.
"$B/bin/kiv-rest" register | grep -qx 'result: 0' || fail "provider registration"

# What the manager prepares: the signed program in chunks in the blob
# store, its key and signature on a floppy image, and the task list.
"$SRC/sim/fixtures/make-config-program" --out $W/bios --name biosActuatorZIP --exit 0 \
    --touch $RUNS --chunks 3 >/dev/null || fail "bios program"
"$SRC/sim/fixtures/make-floppy" $W/signatures.img $W/bios/*.pub $W/bios/biosActuatorZIP.sig \
    >/dev/null || fail "floppy image"
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URL\",\"file\":\"$W/signatures.img\"}"
for f in $W/bios/chunks/*; do
    json=$(python3 -c 'import json,sys; print(json.dumps({"cmd":"blob-put","namespace":"tmp",
"name":sys.argv[1].rsplit("/",1)[1],"hex":open(sys.argv[1],"rb").read().hex()}))' "$f")
    ctl "$json"
done
list=$(tr -d '\n' <<JSON
{"TaskSettings":[
{"Properties":{"BaselineSettings":{"Type":"BIOS","Order":1,"ProgramName":"/tmp/biosActuatorZIP","SourceUri":"$URL"},"TaskResults":{"TaskState":"Pending","MessageID":"None"}}}]}
JSON
)
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrkiv/tasksettings\",\"value\":$list}"
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrserversettings/tasksettings\",\"value\":$list}"

echo "--- BRAMBLE=1 kiv -configure stage"
BRAMBLE=1 $KIV -configure stage
status=$?
[ "$status" = 0 ] || fail "stage: exit status $status"
expected=$(cd $W/bios && ls -1 ./*.pub biosActuatorZIP.sig | sed 's|^\./||' | sort | tr '\n' ' ')
found=$(ls -1A /opt/kiv/signature_files | sort | tr '\n' ' ')
[ "$found" = "$expected" ] || fail "signature folder: '$found', not '$expected'"
cmp -s $W/bios/biosActuatorZIP.sig /opt/kiv/signature_files/biosActuatorZIP.sig ||
    fail "the signature differs from the floppy's"
media=$(state)
echo "$media" | grep -q "\"history\":\[{\"action\":\"insert\",\"type\":\"Floppy\",\"url\":\"$URL\"},{\"action\":\"eject\"" ||
    fail "not one insert and one eject: $media"
echo "$media" | grep -q '"mounts":\[\]' || fail "the floppy is still presented: $media"
tasks | grep -q '"TaskState":"Pending"' || fail "staging changed the task: $(tasks)"
[ ! -e $RUNS ] || fail "staging ran a program"

echo "--- BRAMBLE=1 kiv -configure options=bios"
BRAMBLE=1 $KIV -configure options=bios
status=$?
[ "$status" = 0 ] || fail "configure: exit status $status"
[ "$(grep -c biosActuatorZIP $RUNS)" = 1 ] || fail "the program did not run once"
after=$(tasks)
echo "$after" | grep -q '"TaskState":"Activated"' || fail "not Activated: $after"
echo "$after" | grep -q '"MessageID":"Success"' || fail "not Success: $after"

echo "--- kiv -configure options=bios (online, the task pending again)"
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrkiv/tasksettings\",\"value\":$list}"
out=$($KIV -configure options=bios 2>&1)
status=$?
echo "$out"
[ "$status" = 1 ] || fail "online: exit status $status"
echo "$out" | grep -q "Configure Command, Mode is recognised as Online. Will not continue" ||
    fail "online: no refusal on the console"
[ "$(grep -c biosActuatorZIP $RUNS)" = 1 ] || fail "online: the program ran again"
tasks | grep -q '"TaskState":"Pending"' || fail "online: the task changed: $(tasks)"
echo SCRIPT-TEST-PASSED
