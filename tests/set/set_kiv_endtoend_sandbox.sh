#!/bin/bash
# "/opt/kiv/bin/kiv -set mode=autostage pollingintervalinminutes=30" inside
# sim/sandbox --bmc-https-ca, as a new user runs it after storing the BMC
# account: the report texts, exit 0, the mode in the BMC, the service
# registered and started by the real register executor, the configuration
# backup, and the mode change's audit record in the syslog listener and
# the emulator's health log; then back to "mode=ondemand", which stops
# and removes the service and audits the change the same way.
set -u
B=$1
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 60
    echo "--- kiv-rest's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kivrest_1.log 2>/dev/null | grep -v '^$' | tail -n 30
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
PW=Set-Pw-8214-secret
export KIV_REST_USER=kuser KIV_REST_PASSWORD=$PW
rest() { R=$(/opt/kiv/bin/kiv-rest --user kuser "$@" 2>&1) || fail "kiv-rest $*: $R"; }
KIV=/opt/kiv/bin/kiv
REC=$KIV_SIM_RECORD
BACKUP=/opt/kiv/config/backup_cfg.dat
PIDFILE=/var/run/kivd.pid
unset BRAMBLE MINISOBRAMBLE
remote() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"/redfish/v1/systems/1/vrkiv\"}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["value"].get(sys.argv[1], ""))' "$1"
}
# The audit text in the syslog listener's lines after the mark and in the
# emulator's health log.
audited() {
    local text=$1 i
    for i in $(seq 100); do
        tail -n +$((SYSLOG_MARK + 1)) "$REC/syslog.log" | grep -qF "$text" && break
        sleep 0.1
    done
    tail -n +$((SYSLOG_MARK + 1)) "$REC/syslog.log" | grep -F "$text" | grep -q 'auditLog\[' ||
        fail "'$text' not in syslog"
    [ "$(health "$text")" -gt "${HEALTH[$text]:-0}" ] || fail "'$text' not in the health log"
}
# How many of the emulator's health-log records hold the text.
health() {
    ctl '{"cmd":"healthlog"}' | python3 -c '
import json, sys
log = json.load(sys.stdin)
print(sum(any(sys.argv[1] in t for t in r["texts"]) for r in log["records"]))' "$1"
}
declare -A HEALTH=()
UP="KIV's mode of operation is changing from ondemand to autostage"
DOWN="KIV's mode of operation is changing from autostage to ondemand"

ctl '{"cmd":"https-user","user":"kuser","password":"'$PW'"}' >/dev/null
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}' >/dev/null
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The time scale divides the network bounds too: a TLS handshake of a
# loaded machine outlasts 30 s / 100, and the health-log record fails with
# it. The connection bounds stay 30 s and 300 s after scaling.
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
rest state provider force
rest state set VRKIV Mode string ondemand
$KIV -set oxausername=kuser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"
rm -f $BACKUP

# A baseline URI's user information, whatever the scheme's letter case and
# with a user part alone (a token), is neither printed, logged nor stored
# in the settings document.
REQUESTOR=$(remote OperationRequestor)
rest state set VRKIV OperationRequestor string "OS Administrator"
for form in "HTTPS://BUSER:Upper6-Secret@host:8443/b.iso|Upper6-Secret|https://<********>host:8443/b.iso" \
    "https://token5-Secret@host/b.iso|token5-Secret|https://<********>host/b.iso"; do
    IFS='|' read -r URI SECRET MASKED <<<"$form"
    echo "--- kiv -set baselineuri=$MASKED"
    OUT=$($KIV -set "baselineuri=$URI" </dev/null 2>&1)
    STATUS=$?
    echo "$OUT" | sed "s/$SECRET/<the secret>/g"
    [ "$STATUS" = 0 ] || fail "baselineuri: exit status $STATUS"
    echo "$OUT" | grep -qF "$SECRET" && fail "baselineuri: the secret printed"
    DOC=$(find /opt/kiv -name CKIVSettingsData.json | head -n1)
    [ -n "$DOC" ] || fail "baselineuri: no settings document"
    grep -qF "$MASKED" "$DOC" || fail "baselineuri: the document holds no masked URI: $(grep -o '"UriBaseline"[^,]*' "$DOC")"
    "$(dirname "$0")/../common/secret-in-logs" "$SECRET" /var/tmp/kiv "$DOC" >/dev/null &&
        fail "baselineuri: the secret logged or stored"
done

rest state set VRKIV OperationRequestor string "$REQUESTOR"
rm -f $BACKUP

echo "--- kiv -set mode=autostage pollingintervalinminutes=30"
SYSLOG_MARK=$(wc -l <"$REC/syslog.log")
HEALTH[$UP]=$(health "$UP")
OUT=$($KIV -set mode=autostage pollingintervalinminutes=30 </dev/null 2>&1)
STATUS=$?
echo "$OUT"
[ "$STATUS" = 0 ] || fail "exit status $STATUS"
echo "$OUT" | grep -qx 'Set Mode: autostage' || fail "no mode text"
echo "$OUT" | grep -qx 'Service will be registered and startedSet PollingIntervalInMinutes : 30' ||
    fail "no second text"
[ "$(remote Mode)" = autostage ] || fail "BMC mode $(remote Mode)"
[ "$(remote PollingIntervalInMinutes)" = 30 ] || fail "BMC interval $(remote PollingIntervalInMinutes)"
[ -f $BACKUP ] || fail "no backup"
[ "$(stat -c %a $BACKUP)" = 600 ] || fail "backup mode $(stat -c %a $BACKUP)"
grep -A1 -x '\[<MODE>\]' $BACKUP | grep -qx autostage || fail "backup mode entry: $(cat $BACKUP)"
grep -A1 -x '\[<POLLINGINTERVALINMINUTES>\]' $BACKUP | grep -qx 30 || fail "backup interval"
grep -q -- "$PW" $BACKUP && fail "password in the backup"
# The registration started the background service.
for i in $(seq 200); do [ -s $PIDFILE ] && break; sleep 0.1; done
pid=$(cat $PIDFILE 2>/dev/null)
[ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q '/svc' || fail "no service running"
audited "$UP"

# Back to on demand: the service is stopped and removed, and the change
# audited on both roads.
echo "--- kiv -set mode=ondemand"
SYSLOG_MARK=$(wc -l <"$REC/syslog.log")
HEALTH[$DOWN]=$(health "$DOWN")
OUT=$($KIV -set mode=ondemand </dev/null 2>&1)
STATUS=$?
echo "$OUT"
[ "$STATUS" = 0 ] || fail "ondemand: exit status $STATUS"
echo "$OUT" | grep -qx 'Set Mode: ondemand' || fail "ondemand: no mode text"
echo "$OUT" | grep -qx 'Service will be stopped and unregistered' || fail "ondemand: no second text"
# The wait for the service's end is announced once, with its bound, right
# before the removal.
[ "$(echo "$OUT" | grep -cE '^Waiting for KIV Service to end before removing it \(at most [0-9]+ seconds\)$')" = 1 ] ||
    fail "ondemand: the wait is not announced once"
echo "$OUT" | grep -E -A1 '^Waiting for KIV Service to end before removing it' |
    tail -n1 | grep -qx 'Service deregistration successful' || fail "ondemand: the wait is not announced"
[ "$(remote Mode)" = ondemand ] || fail "ondemand: BMC mode $(remote Mode)"
grep -A1 -x '\[<MODE>\]' $BACKUP | grep -qx ondemand || fail "ondemand: backup mode entry"
# A zombie's command line is empty: only a live service counts.
svc_alive() { { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q '/svc'; }
for i in $(seq 200); do svc_alive || break; sleep 0.1; done
svc_alive && fail "ondemand: the service $pid still runs"
audited "$DOWN"

"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password in the log"
echo SCRIPT-TEST-PASSED
