#!/bin/bash
# "/opt/kiv/bin/kiv -verify" and "-verify force" inside sim/sandbox
# --bmc-https-ca --os rhel8, as an administrator runs them after the
# restart that a deploy asked for: a staging directory as the stage leaves
# it (the fake engine, release 8.1.0, and the staged packages), the
# inventory naming them as deployed with a reboot pending, and the uptime
# file bound over /proc/uptime moved to tell a restart from none (a restart
# also rewrites the boot id bound over the kernel's). Then
# kiv-updatetool's verify-command word (installed beside kiv, whose
# documents it shares) on the same request.
set -u
B=$1
SRC_DIR=$2
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 60
    echo "--- kiv-rest's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kivrest_1.log 2>/dev/null | grep -v '^$' | tail -n 30
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
PW=Ver-Pw-2290-secret
export KIV_REST_USER=vuser KIV_REST_PASSWORD=$PW
rest() { R=$(/opt/kiv/bin/kiv-rest --user vuser "$@" 2>&1) || fail "kiv-rest $*: $R"; }
KIV=/opt/kiv/bin/kiv
REC=$KIV_SIM_RECORD
STAGE=/var/tmp/kiv/stage81
P=/redfish/v1/systems/1/vrkiv
PACKAGES="nic-5.1.rpm bios-2.3.bin"
unset BRAMBLE MINISOBRAMBLE

# A member of an emulator resource: remote PATH KEY.
remote() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$1\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
print(v.get(sys.argv[1], ""))' "$2"
}
# The inventory's deployment results, in the emulator and locally, and
# the member named: "bmc|local".
results() {
    local bmc local
    bmc=$(ctl "{\"cmd\":\"resource-get\",\"path\":\"$P/SystemInventory\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
print(",".join(c["DeploymentResult"] for c in v["ComponentInventory"]), v.get(sys.argv[1], ""))' "$1")
    local=$(python3 -c '
import json, sys
v = json.load(open("/opt/kiv/6_7_0_0/CSystemInventory.json"))
print(",".join(c["DeploymentResult"] for c in v["ComponentInventory"]), v.get(sys.argv[1], ""))' "$1")
    echo "$bmc|$local"
}
engine() {
    local xml='<?xml version="1.0"?><combinedreport><updatetobeappliedreport><system>'
    if [ $# -gt 0 ]; then
        xml+='<needs_install>'
        for n in "$@"; do
            xml+="<component><filename>$n</filename><name>Name $n</name><version>1.0</version></component>"
        done
        xml+='</needs_install>'
    fi
    xml+='</system></updatetobeappliedreport></combinedreport>'
    python3 -c 'import json,sys; print(json.dumps({"verify":{"report":sys.argv[1]}}))' "$xml" \
        >/run/kiv-sim/fakerux.json
    : >/run/kiv-sim/fakerux.log
}

ctl '{"cmd":"https-user","user":"vuser","password":"'$PW'"}' >/dev/null
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}' >/dev/null
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The time scale divides the network bounds too: a TLS handshake of a
# loaded machine outlasts 30 s / 100, and the health-log record fails with
# it. The connection bounds stay 30 s and 300 s after scaling.
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
rest state provider force
$KIV -set oxausername=vuser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"

"$SRC_DIR/sim/engine/make-engine-dir.sh" --fake "$B/bin/kiv-fakerux" $STAGE >/dev/null ||
    fail "engine directory"
for n in $PACKAGES; do echo "package $n" >"$STAGE/$n"; done
rest --engine $STAGE engine record

# The boot 1000 s before the uptime file was written.
BOOT=$(($(date +%s) - 1000))
stamp() { date -d "@$1" +%Y%m%d%H%M%S; }
# The uptime file moves on with the clock, as /proc/uptime does, for a
# boot at the epoch second given: rewritten in place five times a second,
# so a slow run never reads a boot that drifted.
WRITER=
boot_at() {
    [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null && wait "$WRITER" 2>/dev/null
    local at=$1
    (
        while :; do
            up=$(($(date +%s%N) - at * 1000000000))
            # Overwritten in place at one length, never truncated first: the
            # real file is never empty, and an agent that read it empty
            # could not tell a boot.
            line=$(printf '%d.%02d 2000.00' $((up / 1000000000)) $((up / 10000000 % 100)))
            printf '%-40s\n' "$line" 1<>"$REC/uptime"
            sleep 0.2
        done
    ) &
    WRITER=$!
    sleep 0.5
}

# A request as the deploy leaves it, the stored boot BOOT + OFFSET seconds.
given() {
    local status=$1 offset=$2
    rest state set VRKIV StagingDirectory string $STAGE
    rest state set VRKIV Mode string autodeploy
    rest state set VRKIV Verify string autoVerify
    rest state set VRKIV KIVCompName string kiv-6.8.0-1.x86_64.rpm
    rest state set VRKIV LastBootUptime string "$(stamp $((BOOT + offset)))"
    rest state set Settings SaveLogs bool false
    rest state set Settings RequestStatus string "$status"
    rest state set Settings MessageID string Deployed
    local list="" n
    for n in $PACKAGES; do
        list+="{\"ComponentFileName\":\"$n\",\"ComponentName\":\"Name $n\",\"DeploymentResult\":\"SuccessRebootRequired\"},"
    done
    rest state set-document inventory "{\"ComponentInventory\":[${list%,}],\"NodeStatus\":\"Deployed\",\"StageStartTime\":\"20261215230000\",\"BundleVersion\":\"2026.12.1\"}"
    engine
}
run() {
    OUT=$($KIV "$@" </dev/null 2>&1)
    STATUS=$?
    echo "$OUT"
}

echo "--- no restart since the deploy"
given InstalledPendingReboot 0
# The boot 2 s before the stored one: within the 5 s either way.
boot_at $((BOOT - 2))
run -verify
[ "$STATUS" != 0 ] || fail "no restart: exit status 0"
grep -q "Server Reboot didn't happen so not verifying" /var/tmp/kiv/kiv_*.log ||
    fail "no restart: not logged"
echo "$OUT" | grep -qx 'Requires reboot to activate some of the components. Use -activate command to reboot' ||
    fail "no restart: advice"
[ "$(remote $P/Settings RequestStatus)" = InstalledPendingReboot ] || fail "no restart: state"
[ "$(remote $P Verify)" = autoVerify ] || fail "no restart: Verify $(remote $P Verify)"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log && fail "no restart: the engine was asked"

echo "--- restarted, the engine finds components left"
given InstalledPendingReboot -60
boot_at $BOOT
engine nic-5.1.rpm
run -verify
[ "$STATUS" != 0 ] || fail "left: exit status 0"
echo "$OUT" | grep -qx 'Verification failed' || fail "left: text"
[ "$(remote $P/Settings RequestStatus)" = ActivateFailed ] || fail "left: state"
[ "$(remote $P/Settings MessageID)" = ActivationFailed ] || fail "left: $(remote $P/Settings MessageID)"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log || fail "left: the engine was not asked"

echo "--- restarted, a staged package missing"
given InstalledPendingReboot -60
mv "$STAGE/bios-2.3.bin" /var/tmp/kiv/bios.away
run -verify
mv /var/tmp/kiv/bios.away "$STAGE/bios-2.3.bin"
[ "$STATUS" != 0 ] || fail "missing: exit status 0"
[ "$(remote $P/Settings RequestStatus)" = ActivateFailed ] || fail "missing: state"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log && fail "missing: the engine was asked"

echo "--- restarted, nothing left"
given InstalledPendingReboot -60
boot_at $BOOT
run -verify
[ "$STATUS" = 0 ] || fail "verified: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification successful' || fail "verified: text"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "verified: state"
[ "$(remote $P/Settings MessageID)" = Success ] || fail "verified: message"
[ "$(remote $P Verify)" = noVerify ] || fail "verified: Verify $(remote $P Verify)"
# The current boot: the uptime file's, moved on by the seconds the run took.
got=$(remote $P LastBootUptime)
seen=$(date -d "${got:0:8} ${got:8:2}:${got:10:2}:${got:12:2}" +%s 2>/dev/null || echo 0)
[ $((seen - BOOT)) -ge 0 ] && [ $((seen - BOOT)) -le 60 ] ||
    fail "verified: LastBootUptime $got, not the boot $(stamp $BOOT)"
[ -z "$(remote $P KIVCompName)" ] || fail "verified: KIVCompName left"
[ "$(results NodeStatus)" = "Success,Success Success|Success,Success Success" ] ||
    fail "verified: results $(results NodeStatus)"
# What the stage and the deploy left beside the results stays.
[ "$(results StageStartTime)" = "Success,Success 20261215230000|Success,Success 20261215230000" ] ||
    fail "verified: StageStartTime $(results StageStartTime)"
[ "$(results BundleVersion)" = "Success,Success 2026.12.1|Success,Success 2026.12.1" ] ||
    fail "verified: BundleVersion $(results BundleVersion)"

echo "--- verified already"
run -verify
[ "$STATUS" != 0 ] || fail "again: exit status 0"
echo "$OUT" | grep -q 'Verify command is not allowed as verification is already performed' ||
    fail "again: text"

echo "--- staged, not deployed"
given Staged -60
run -verify
[ "$STATUS" != 0 ] || fail "staged: exit status 0"
echo "$OUT" | grep -q 'Current deploy status is Staged. Verify command is not allowed' ||
    fail "staged: text"
[ "$(remote $P/Settings RequestStatus)" = Staged ] || fail "staged: state"

echo "--- forced, no restart"
given InstalledPendingReboot 0
boot_at $((BOOT - 2))
rm -rf /var/tmp/kiv/elsewhere
rest state set VRKIV StagingDirectory string /var/tmp/kiv/elsewhere
run -verify force
[ "$STATUS" = 0 ] || fail "forced: exit status $STATUS"
echo "$OUT" | grep -qx 'Force Verification successful' || fail "forced: text"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "forced: state"
[ "$(remote $P Verify)" = noVerify ] || fail "forced: Verify $(remote $P Verify)"
run -verify force
echo "$OUT" | grep -q 'Verify command is not allowed as verification is already performed' ||
    fail "forced again: text"

echo "--- verification in progress"
given InstalledPendingReboot -60
boot_at $BOOT
# The verifying process is alive: noted with this boot's id and its start.
sleep 600 &
HOLDER=$!
printf '%s %s %s\nautoVerify\n' $HOLDER "$(cat /proc/sys/kernel/random/boot_id)" \
    "$(sed 's/.*) //' /proc/$HOLDER/stat | cut -d' ' -f20)" >/opt/kiv/verify.owner
rest state set VRKIV Verify string verifying
run -verify
kill $HOLDER
wait $HOLDER 2>/dev/null
rm -f /opt/kiv/verify.owner
[ "$STATUS" != 0 ] || fail "in progress: exit status 0"
echo "$OUT" | grep -qx 'Verify command is not allowed when verification is in progress' ||
    fail "in progress: text"
[ "$(remote $P/Settings RequestStatus)" = InstalledPendingReboot ] || fail "in progress: state"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log && fail "in progress: the engine was asked"

echo "--- no boot recorded"
given InstalledPendingReboot -60
rest state set VRKIV LastBootUptime string None
run -verify
[ "$STATUS" = 0 ] || fail "no boot recorded: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification successful' || fail "no boot recorded: text"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "no boot recorded: state"

# The boot read a minute before the stored one: the clock or the record
# is wrong, so nothing is verified and the manager is told.
echo "--- the boot before the record"
given InstalledPendingReboot 60
run -verify
[ "$STATUS" != 0 ] || fail "backwards: exit status 0"
echo "$OUT" | grep -qx 'Requires reboot to activate some of the components. Use -activate command to reboot' ||
    fail "backwards: advice"
[ "$(remote $P/Settings RequestStatus)" = InstalledPendingReboot ] || fail "backwards: state"
[ "$(remote $P/Settings MessageID)" = RebootDetectionFailed ] ||
    fail "backwards: message $(remote $P/Settings MessageID)"
[ "$(remote $P Verify)" = autoVerify ] || fail "backwards: Verify $(remote $P Verify)"
[ -z "$(remote $P KIVCompName)" ] || fail "backwards: KIVCompName left"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log && fail "backwards: the engine was asked"

echo "--- kiv-updatetool verify-command"
given InstalledPendingReboot -60
boot_at $BOOT
OUT=$(/opt/kiv/bin/kiv-updatetool verify-command 2>&1)
STATUS=$?
echo "$OUT"
echo "$OUT" | grep -qx 'result: 34' || fail "tool: no result 34"
[ "$STATUS" = 0 ] || fail "tool: exit status $STATUS"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "tool: state"
given InstalledPendingReboot 0
boot_at $((BOOT - 2))
OUT=$(/opt/kiv/bin/kiv-updatetool verify-command --force --after-deploy 2>&1)
echo "$OUT" | grep -qx 'result: 34' || fail "tool forced: $OUT"
OUT=$(/opt/kiv/bin/kiv-updatetool verify-command --bogus 2>&1)
[ $? = 2 ] || fail "tool: a bad word is no usage error"

# A step of the wall clock moves the boot time read from the uptime, never
# the boot id: no restart. A restart changes both. Last, as the new boot id
# makes every time noted before it a boot of the past.
echo "--- the clock stepped forwards a minute, no restart"
given InstalledPendingReboot 0
boot_at $BOOT
run -verify
[ "$STATUS" = 1 ] || fail "before the step: exit status $STATUS"
boot_at $((BOOT + 60))
run -verify
[ "$STATUS" = 1 ] || fail "clock step: exit status $STATUS"
echo "$OUT" | grep -qx 'No restart since the deployment' || fail "clock step: text"
[ "$(remote $P/Settings RequestStatus)" = InstalledPendingReboot ] || fail "clock step: state"
[ "$(remote $P Verify)" = autoVerify ] || fail "clock step: Verify $(remote $P Verify)"
grep -q '"operation":"verify"' /run/kiv-sim/fakerux.log && fail "clock step: the engine was asked"
echo "--- then restarted: a new boot id, the boot time moved on"
python3 -c 'import uuid; print(uuid.uuid4())' >"$REC/boot_id" || fail "boot id"
boot_at $((BOOT + 120))
run -verify
[ "$STATUS" = 0 ] || fail "restart after the step: exit status $STATUS"
echo "$OUT" | grep -qx 'Verification successful' || fail "restart after the step: text"
[ "$(remote $P/Settings RequestStatus)" = Activated ] || fail "restart after the step: state"

"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password in the log"
kill "$WRITER" 2>/dev/null
echo SCRIPT-TEST-PASSED
