#!/bin/bash
# The real kiv killed with SIGKILL while a BIOS task's program runs, inside
# sim/sandbox --bmc --pci DIR (a type-6 BMC on the local channel), offline:
# the program goes with its agent, and the next "kiv -configure
# options=bios" marks the task the dead run left "Running" as "Failed"
# with "UnableToRunScript", says so and exits 1, without running it again.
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
tasks() { "$B/bin/kiv-bmcctl" "{\"cmd\":\"resource-get\",\"path\":\"/redfish/v1/systems/1/$1\"}"; }
KIV=/opt/kiv/bin/kiv
W=/tmp/configure-killed
RUNS=$W/runs.txt
mkdir -p $W /run/configure-killed /opt/kiv/signature_files
# "python" as the agent looks it up.
ln -sf /usr/bin/python3 /run/configure-killed/python
PATH=/run/configure-killed:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset BRAMBLE MINISOBRAMBLE
# The agent's pauses divided by 100 (the program's bound too: 45 s, far
# past the kill); the network bounds stay 30 s and 300 s.
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
# The pids of the configure programs still running (the bracket keeps
# grep's own command line out).
programs() {
    grep -la 'stagingdirectory/configure/[b]iosActuatorZIP' /proc/[0-9]*/cmdline 2>/dev/null |
        cut -d/ -f3
}

ctl '{"cmd":"facts","generation":6,"security_state":3}'
printf 'Module                  Size  Used by\nvroxa                  45056  0\n' >/usr/lib/kiv-sim/lsmod
"$B/bin/kiv-rest" register | grep -qx 'result: 0' || fail "provider registration"

# A signed BIOS program that records its start and then runs for minutes.
"$SRC/sim/fixtures/make-config-program" --out $W/bios --name biosActuatorZIP --sleep 240 \
    --touch $RUNS --chunks 3 >/dev/null || fail "bios program"
cp $W/bios/*.pub $W/bios/biosActuatorZIP.sig /opt/kiv/signature_files/ || fail "keys"
for f in $W/bios/chunks/*; do
    json=$(python3 -c 'import json,sys; print(json.dumps({"cmd":"blob-put","namespace":"tmp",
"name":sys.argv[1].rsplit("/",1)[1],"hex":open(sys.argv[1],"rb").read().hex()}))' "$f")
    ctl "$json"
done
list=$(tr -d '\n' <<'JSON'
{"TaskSettings":[
{"Properties":{"BaselineSettings":{"Type":"BIOS","Order":1,"ProgramName":"/tmp/biosActuatorZIP","SourceUri":"http://depot.example.com/c.img"},"TaskResults":{"TaskState":"Pending","MessageID":"None"}}}]}
JSON
)
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrkiv/tasksettings\",\"value\":$list}"
ctl "{\"cmd\":\"resource-put\",\"path\":\"/redfish/v1/systems/1/vrserversettings/tasksettings\",\"value\":$list}"

echo "--- BRAMBLE=1 kiv -configure options=bios, killed while its program runs"
BRAMBLE=1 $KIV -configure options=bios >$W/first.out 2>&1 &
agent=$!
for _ in $(seq 1 1200); do
    [ -s $RUNS ] && break
    kill -0 $agent 2>/dev/null || break
    sleep 0.1
done
[ -s $RUNS ] || { cat $W/first.out; fail "the program never started"; }
tasks vrkiv/tasksettings | grep -q '"TaskState":"Running"' ||
    fail "not Running while the program runs: $(tasks vrkiv/tasksettings)"
[ -n "$(programs)" ] || fail "no program process seen"
kill -9 $agent
wait $agent 2>/dev/null
left=""
for _ in $(seq 1 100); do
    left=$(programs)
    [ -z "$left" ] && break
    sleep 0.1
done
if [ -n "$left" ]; then
    # Ended here by pid: nothing else may keep the sandbox waiting.
    for pid in $left; do kill -9 "$pid" 2>/dev/null; done
    fail "the program outlived its killed agent: $left"
fi
tasks vrkiv/tasksettings | grep -q '"TaskState":"Running"' ||
    fail "the kill did not leave Running: $(tasks vrkiv/tasksettings)"

echo "--- BRAMBLE=1 kiv -configure options=bios (after the kill)"
out=$(BRAMBLE=1 $KIV -configure options=bios 2>&1)
status=$?
echo "$out"
[ "$status" = 1 ] || fail "a task left Running: exit status $status"
echo "$out" | grep -q "The configuration for BIOS did not finish in an earlier run; it is marked Failed" ||
    fail "no failure on the console"
echo "$out" | grep -q "No configuration requested for BIOS" && fail "the task was skipped as done"
[ "$(wc -l <$RUNS)" = 1 ] || fail "the program ran again: $(cat $RUNS)"
for path in vrkiv/tasksettings vrserversettings/tasksettings; do
    after=$(tasks $path)
    echo "$after" | grep -q '"TaskState":"Failed"' || fail "$path: not Failed: $after"
    echo "$after" | grep -q '"MessageID":"UnableToRunScript"' || fail "$path: no failure id: $after"
done

echo "--- BRAMBLE=1 kiv -configure options=bios (the failed task not requested again)"
BRAMBLE=1 $KIV -configure options=bios
status=$?
[ "$status" = 1 ] || fail "a failed task counted as done: exit status $status"
[ "$(wc -l <$RUNS)" = 1 ] || fail "the program ran again: $(cat $RUNS)"
echo SCRIPT-TEST-PASSED
