#!/bin/bash
# The work lock through the real "/opt/kiv/bin/kiv" inside sim/sandbox
# --bmc-https-ca: while another process holds "/opt/kiv/work.lock" (an
# flock, as the agent takes it) the work commands refuse at once with the
# busy text and exit 1, the status still answers, and the service skips
# its pass with an INFO line; once the holder is gone the same commands
# are no longer refused for it.
set -u
B=$1
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 40
    echo "--- the service's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kivservice_1.log 2>/dev/null | grep -v '^$' | tail -n 40
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
PW=Lock-Pw-8214-secret
export KIV_REST_USER=kuser KIV_REST_PASSWORD=$PW
rest() { R=$(/opt/kiv/bin/kiv-rest --user kuser "$@" 2>&1) || fail "kiv-rest $*: $R"; }
KIV=/opt/kiv/bin/kiv
LOCK=/opt/kiv/work.lock
BUSY='KIV service is busy with an update. Please retry the command later.'
unset BRAMBLE MINISOBRAMBLE

ctl '{"cmd":"https-user","user":"kuser","password":"'$PW'"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
rest state provider force
rest state set VRKIV Mode string autodeploy
rest state set VRKIV OperationRequestor string "OS Administrator"
rest state set Settings RequestStatus string Staged
$KIV -set oxausername=kuser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"

# Another worker holds the lock.
flock -o "$LOCK" sleep 600 &
HOLDER=$!
for i in $(seq 100); do flock -n "$LOCK" true || break; sleep 0.1; done
flock -n "$LOCK" true && fail "the holder did not take the lock"

for cmd in -deploy -deployreboot -stage -activate -verify -deployfinish -clearstaging; do
    OUT=$($KIV $cmd </dev/null 2>&1)
    STATUS=$?
    echo "--- kiv $cmd -> $STATUS: $OUT"
    [ "$STATUS" = 1 ] || fail "$cmd: exit status $STATUS"
    echo "$OUT" | grep -qxF "$BUSY" || fail "$cmd: not refused as busy"
done
# A new staging directory moves the tree a walk works in: the setter and
# the import that sets it wait for no one either; other settings do not
# take the lock.
printf '[<STAGINGDIRECTORY>]\n/srv/lockmove2\n' >/tmp/import-staging.dat
# An import is allowed only where nothing is staged.
rest state set Settings RequestStatus string Pending
for cmd in "-set stagingdirectory=/srv/lockmove" "-importconfig /tmp/import-staging.dat"; do
    OUT=$($KIV $cmd </dev/null 2>&1)
    STATUS=$?
    echo "--- kiv $cmd -> $STATUS: $OUT"
    [ "$STATUS" = 1 ] || fail "$cmd: exit status $STATUS"
    echo "$OUT" | grep -qxF "$BUSY" || fail "$cmd: not refused as busy"
    [ -e /srv/lockmove ] || [ -e /srv/lockmove2 ] && fail "$cmd: the new directory was made"
done
OUT=$($KIV -set pollingintervalinminutes=30 </dev/null 2>&1)
echo "--- kiv -set pollingintervalinminutes=30 -> $?: $OUT"
echo "$OUT" | grep -qF "$BUSY" && fail "a setting that moves nothing refused as busy"
rest state set Settings RequestStatus string Staged
OUT=$($KIV -status </dev/null 2>&1)
echo "--- kiv -status -> $?"
echo "$OUT" | grep -qF "$BUSY" && fail "status refused as busy"

# The service's pass stands back too.
$KIV /svc </dev/null >/dev/null 2>&1 &
SVC=$!
for i in $(seq 600); do
    grep -q 'A KIV command is busy with an update; skipping this pass' \
        /var/tmp/kiv/kivservice_1.log 2>/dev/null && break
    sleep 0.1
done
grep -q 'A KIV command is busy with an update; skipping this pass' /var/tmp/kiv/kivservice_1.log ||
    fail "the service did not skip its pass"
grep -q 'Performing deployment' /var/tmp/kiv/kivservice_1.log && fail "the service deployed"
kill -USR1 $SVC
wait $SVC

# The holder is gone: the lock is free for the next command.
kill $HOLDER
wait $HOLDER 2>/dev/null
OUT=$($KIV -deploy </dev/null 2>&1)
echo "--- kiv -deploy after the holder -> $?: $OUT"
echo "$OUT" | grep -qF "$BUSY" && fail "refused after the holder ended"
flock -n "$LOCK" true || fail "the command kept the lock after it ended"
echo SCRIPT-TEST-PASSED
