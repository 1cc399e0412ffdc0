#!/bin/bash
# "/opt/kiv/bin/kiv -activate" and "-activate force" inside sim/sandbox
# --bmc-https-ca, as an administrator runs them after a deploy that left
# the request in "InstalledPendingReboot": the gate, the reboot action, the
# confirmation on standard input, a confirmed restart with its audit record
# in syslog and the recording "/sbin/shutdown" stub, a reboot message that must reach
# the stub as one argument, a failing shutdown and a refused state write.
# The request is written through kiv-rest, so the local documents and the
# emulator agree; the uptime file is bound over /proc/uptime.
set -u
B=$1
E2E_USER=auser
E2E_PW=Act-Pw-7310-secret
E2E_SETTINGS=/redfish/v1/systems/1/vrkiv/Settings
# shellcheck source=tests/activate/e2e_common.sh
. "$(dirname "$0")/e2e_common.sh"
# The record directory outlives a run: only this run's syslog lines count.
SYSLOG_START=$(wc -l <"$REC/syslog.log" 2>/dev/null || echo 0)
restart_records() { tail -n +$((SYSLOG_START + 1)) "$REC/syslog.log" | grep -c "$1"; }
PW=$E2E_PW

e2e_setup
# On this BMC generation the host's administrator activates what the
# BMC's task queue brought in: one item the BMC has completed, so the
# update mode is "reboot required" and the request's own state is left
# to the queue.
rest state set Settings EnableOxaQueuedUpdates bool true
ctl '{"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1","value":{"State":"Complete","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"bmc.bin"}}' >/dev/null
# The account kiv itself uses, stored as an administrator stores it.
$KIV -set oxausername=auser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"

# The boot 1000 s ago; "LastBootUptime" now, well after it, so no reboot
# is seen however long a row takes.
printf '1000.50 2000.00\n' >"$REC/uptime"
now() { date +%Y%m%d%H%M%S; }

# A request as the deploy leaves it: ACTION, then the state, the stored boot.
given() {
    local action=$1 status=$2 lastboot=${3:-$(now)}
    rest state set Settings RebootOptions object \
        "{\"Action\":\"$action\",\"RebootMessage\":\"activation by test\",\"DelaySeconds\":60}"
    rest state set Settings RequestStatus string "$status"
    rest state set Settings MessageID string Deployed
    rest state set Settings UpdateSubOperationAllowed string Ignore
    rest state set VRKIV Mode string OnDemand
    rest state set VRKIV OperationRequestor string "OS Administrator"
    rest state set VRKIV LastBootUptime string "$lastboot"
    : >/usr/lib/kiv-sim/stub-exit
    mark_stubs
}
# kiv with standard input from the printf format ("-": none at all).
run() {
    local input=$1
    shift
    if [ "$input" = - ]; then
        OUT=$($KIV "$@" </dev/null 2>&1)
    else
        # shellcheck disable=SC2059
        OUT=$(printf "$input" | $KIV "$@" 2>&1)
    fi
    STATUS=$?
}

# ---- the gate, the reboot action and the confirmation, one table:
# what | action | state | stored boot | input | arguments | exit | text | restarts
ROWS=(
    "pending reboot, confirmed|Always|InstalledPendingReboot||YES\n|-activate|0|System is going to be rebooted in 5 seconds|1"
    "answer containing yes|IfNeeded|InstalledPendingReboot||yes please\n|-activate|0|System is going to be rebooted in 5 seconds|1"
    "forced, no question|No|InstalledPendingReboot||-|-activate force|0|System is going to be rebooted in 5 seconds|1"
    "answer y|Always|InstalledPendingReboot||y\n|-activate|1|Activate aborted|0"
    "end of input|Always|InstalledPendingReboot||-|-activate|1|Activate aborted|0"
    "no boot recorded|Always|InstalledPendingReboot|None|-|-activate force|1|Reboot detected. Use -verify command to move the state to activated|0"
    "booted after the record|Always|InstalledPendingReboot|BOOT-60|-|-activate force|1|Reboot detected. Use -verify command to move the state to activated|0"
    "clock stepped after the record|Always|InstalledPendingReboot|STEP|-|-activate force|0|System is going to be rebooted in 5 seconds|1"
    "manual restart asked|Never|InstalledPendingReboot||-|-activate force|1|Manual reboot is required as Operation requestor requested a manual reboot|0"
)
for row in "${ROWS[@]}"; do
    IFS='|' read -r what action status lastboot input args code text restarts <<<"$row"
    # A minute before the boot the uptime file gives.
    [ "$lastboot" = BOOT-60 ] && lastboot=$(date -d @$(($(date +%s) - 1000 - 60)) +%Y%m%d%H%M%S)
    printf '1000.50 2000.00\n' >"$REC/uptime"
    if [ "$lastboot" = STEP ]; then
        # This boot's time as kiv noted it with the boot id (the local form,
        # as records hold it); then the wall clock steps a minute forwards,
        # and the boot time read from the uptime with it: no restart.
        lastboot=$(python3 -c '
import sys, time
boot = time.time() - 1000
best = None
for line in open("/opt/kiv/boottimes.notes"):
    text, _, bid = line.strip().partition(" ")
    if bid != sys.argv[1]:
        continue
    off = abs(time.mktime(time.strptime(text, "%Y%m%d%H%M%S")) - boot)
    if off < 30 and (best is None or off < best[0]):
        best = (off, text)
print(best[1] if best else "")' "$(cat /proc/sys/kernel/random/boot_id)")
        [ -n "$lastboot" ] || fail "$what: no boot time noted"
        printf '940.50 2000.00\n' >"$REC/uptime"
    fi
    echo "--- $what: kiv $args"
    given "$action" "$status" "$lastboot"
    # shellcheck disable=SC2086
    run "$input" $args
    echo "$OUT"
    [ "$STATUS" = "$code" ] || fail "$what: exit status $STATUS, not $code"
    echo "$OUT" | grep -qF "$text" || fail "$what: no '$text'"
    calls=$(shutdowns | wc -l)
    [ "$calls" = "$restarts" ] || fail "$what: $calls shutdown calls, not $restarts"
    [ "$(remote RequestStatus)" = "$status" ] || fail "$what: state $(remote RequestStatus)"
    if [ "$restarts" = 0 ]; then
        echo "$OUT" | grep -q "System is going to be rebooted" && fail "$what: restart announced"
    fi
    if [ "$args" = "-activate force" ]; then
        echo "$OUT" | grep -q 'proceed with reboot' && fail "$what: asked although forced"
    fi
done
printf '1000.50 2000.00\n' >"$REC/uptime"

# ---- a confirmed restart in full: the state, the granular status, the
# stub's one call and the audit record in syslog.
echo "--- the restart"
given Always InstalledPendingReboot
SYSLOG_LINES=$(wc -l <"$REC/syslog.log")
run 'YES\n' -activate
echo "$OUT"
[ "$STATUS" = 0 ] || fail "restart: exit status $STATUS"
[ "$(remote RequestStatus)" = InstalledPendingReboot ] ||
    fail "restart: state $(remote RequestStatus)"
case $(remote Granular) in
*.RebootingSystem) ;;
*) fail "restart: granular status '$(remote Granular)'" ;;
esac
[ "$(shutdowns)" = "-r|--|now|activation by test" ] || fail "restart: stub got '$(shutdowns)'"
[[ $OUT == *"System is going to be rebooted in 5 seconds" ]] || fail "restart: last words"
for i in $(seq 100); do
    tail -n +$((SYSLOG_LINES + 1)) "$REC/syslog.log" | grep -q 'KIV is requesting system reboot' && break
    sleep 0.1
done
tail -n +$((SYSLOG_LINES + 1)) "$REC/syslog.log" | grep -q 'KIV is requesting system reboot' ||
    fail "no audit record in syslog"

# ---- a reboot message from the manager reaches the stub as one argument.
echo "--- a hostile reboot message"
given Always InstalledPendingReboot
MSG="it's; \$(touch /tmp/pwned)  \`id\`  x"
json=$(python3 -c 'import json,sys; print(json.dumps({"Action":"Always","RebootMessage":sys.argv[1],"DelaySeconds":60}))' "$MSG")
rest state set Settings RebootOptions object "$json"
run - -activate force
[ "$STATUS" = 0 ] || fail "message: exit status $STATUS"
[ "$(shutdowns)" = "-r|--|now|$MSG" ] || fail "message: stub got '$(shutdowns)'"
[ -e /tmp/pwned ] && fail "the message ran as a command"

# ---- a message that reads as an option of shutdown ("-k" only warns,
# "-P" powers off) comes after "--", as its wall text.
for MSG in -k -P --help; do
    echo "--- reboot message $MSG"
    given Always InstalledPendingReboot
    rest state set Settings RebootOptions object '{"Action":"Always","RebootMessage":"'"$MSG"'","DelaySeconds":60}'
    run - -activate force
    [ "$STATUS" = 0 ] || fail "message $MSG: exit status $STATUS"
    [ "$(shutdowns)" = "-r|--|now|$MSG" ] || fail "message $MSG: stub got '$(shutdowns)'"
done

# ---- the shutdown refuses: the request fails, nothing claims a restart.
echo "--- shutdown fails"
given Always InstalledPendingReboot
echo shutdown=1 >/usr/lib/kiv-sim/stub-exit
run - -activate force
echo "$OUT"
[ "$STATUS" = 1 ] || fail "stub failing: exit status $STATUS"
echo "$OUT" | grep -qx 'Reboot Failed' || fail "stub failing: no 'Reboot Failed'"
echo "$OUT" | grep -q 'System is going to be rebooted' && fail "stub failing: restart announced"
[ "$(remote RequestStatus)" = InstalledPendingReboot ] ||
    fail "stub failing: state $(remote RequestStatus)"
[ "$(shutdowns | wc -l)" = 1 ] || fail "stub failing: calls"

# ---- without a completed queue there is nothing for the host to
# activate: the queue's check refuses before the restart.
echo "--- an empty task queue"
given Always InstalledPendingReboot
ctl '{"cmd":"resource-delete","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1"}' >/dev/null
run - -activate force
echo "$OUT"
[ "$STATUS" = 1 ] || fail "empty queue: exit status $STATUS"
echo "$OUT" | grep -qx 'Current deploy status is InstalledPendingReboot. Activation cannot be performed.' ||
    fail "empty queue: text"
[ -z "$(shutdowns)" ] || fail "empty queue: the stub ran"

# ---- the audit trail after the seventeen kiv runs: each of the ten
# restarts asked for (the failing shutdown's among them) left exactly one
# record in syslog and one in the BMC's health log, and no run lost its
# health-log class.
echo "--- the audit trail"
REBOOT_TEXT='KIV is requesting system reboot'
for _ in $(seq 100); do
    [ "$(restart_records "$REBOOT_TEXT")" -ge 10 ] && break
    sleep 0.1
done
[ "$(restart_records "$REBOOT_TEXT")" = 10 ] ||
    fail "syslog: $(restart_records "$REBOOT_TEXT") restart records, not 10"
[ "$(health "$REBOOT_TEXT")" = 10 ] || fail "health log: $(health "$REBOOT_TEXT") restart records, not 10"
grep -l 'AllocateLogvaultClass failed' /var/tmp/kiv/*.log && fail "a run lost its health-log class"

e2e_done
