#!/bin/bash
# One row of the crash matrix's deploy road, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR
# --uptime FILE --boot-id FILE: a "Pending" request staged by kiv -stage
# (a bundle through the emulator's virtual media, the fake engine's dry run
# finding one package needed), then
#   list         kiv -deploy with the crash seam listing its points
#   POINT        kiv -deploy killed at POINT (KIND[:DETAIL]@N), then what an
#                operator does next: kiv -status, kiv -deploy again (after
#                the engine it left has ended), and the truth check.
#   overdue      kiv -deploy killed while its engine hangs, the engine's
#                note aged past the deploy's bound: the next command ends
#                the engine's group and fails the deploy.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"

kiv -stage
[ "$(request)" = "Staged Success" ] || [ "${status}" = 0 ] || fail "stage: $(request)"
stage_child_gone || fail "the dry run's child outlived its run"
# An earlier deploy's install details, as a completed deploy leaves them.
mkdir -p /var/vr/log/localhost
cp /dev/null /var/vr/log/localhost/VRRUX_InstallDetails.xml
echo '<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1</NodeReturnCode><ComponentResults/></InstallDetails>' \
    >/var/vr/log/localhost/VRRUX_InstallDetails.xml
touch -d '2 hours ago' /var/vr/log/localhost/VRRUX_InstallDetails.xml
truth snapshot $W/truth.json || fail "snapshot"

if [ "$POINT" = overdue ]; then
    python3 - <<'PY' || fail "hanging scenario"
import json
p = "/run/kiv-sim/fakerux.json"
s = json.load(open(p))
s["deploy"] = {"hang": True, "child_pid_file": "/run/kiv-sim/deploy-child.pid"}
json.dump(s, open(p, "w"))
PY
    $KIV -deploy oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null >$W/deploy.out 2>&1 &
    agent=$!
    engine=
    for _ in $(seq 1 1200); do
        engine=$(head -n 1 /opt/kiv/ruxengine.pid 2>/dev/null | cut -d' ' -f1)
        [ -n "$engine" ] && [ -e /proc/"$engine" ] && [ -s /run/kiv-sim/deploy-child.pid ] && break
        engine=
        kill -0 $agent 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$engine" ] || fail "no engine deploy run noted: $(cat $W/deploy.out)
$(cat /opt/kiv/ruxengine.pid /run/kiv-sim/deploy-child.pid 2>&1; ps -ef)"
    kill -KILL $agent
    wait $agent 2>/dev/null
    tool=$(cat /run/kiv-sim/deploy-child.pid)
    kill -0 "$engine" || fail "the engine died with its agent"
    # The run started seven hours ago by the boot clock: past the deploy's bound.
    awk 'NR == 2 && $1 == "started" { $2 = $2 - 25200000 } { print }' /opt/kiv/ruxengine.pid \
        >$W/note && cat $W/note >/opt/kiv/ruxengine.pid
    grep -q "^started -\?[0-9]* bound [0-9]*$" /opt/kiv/ruxengine.pid ||
        fail "the engine note holds no start and bound: $(cat /opt/kiv/ruxengine.pid)"
    kiv -status
    got=$(request)
    echo "--- request after the status: $got"
    [ "${got% *}" = InstallFailed ] || fail "an overdue engine left the request $got"
    for p in $engine $tool; do
        for _ in $(seq 1 50); do [ -e /proc/$p ] && [ "$(cut -d' ' -f3 /proc/$p/stat)" != Z ] || break; sleep 0.1; done
        [ -e /proc/$p ] && [ "$(cut -d' ' -f3 /proc/$p/stat)" != Z ] && fail "process $p of the overdue engine's group lives on"
    done
    kiv -deploy
    echo "--- request after the next deploy: $(request)"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

if [ "$POINT" = list ]; then
    rm -f $W/points
    out=$(KIV_CRASH_LIST=$W/points $KIV -deploy oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    echo "--- kiv -deploy -> $? ($(request))"
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -deploy killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -deploy oxausername=$USER_NAME \
    oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
# The engine a deploy left runs to its end before the command is repeated.
for _ in $(seq 1 300); do
    pgrep -f deployinputfile.txt >/dev/null || break
    sleep 0.1
done
kiv -deploy
echo "--- request after the next deploy: $(request)"
truth check $W/truth.json
result=$?
[ $result = 0 ] || fail "the truth check failed at $POINT"
echo SCRIPT-TEST-PASSED
