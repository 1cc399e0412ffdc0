#!/bin/bash
# kiv-updatetool set inside sim/sandbox with the emulator's HTTPS road, as a
# new user would run it: the agent registered as provider, then
# "set MODE=autostage POLLINGINTERVALINMINUTES=30" from on-demand mode. The
# second report text, result 0, the configuration backup (0600, holding
# the new mode) and one call of the registration stand-in. Then a staging
# directory move in "Staged" and a refused one.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
PW=Set-Pw-5521-secret
export KIV_REST_USER=suser KIV_REST_PASSWORD=$PW
rest() { /opt/kiv/bin/kiv-rest --user suser "$@"; }
tool() { "$B/bin/kiv-updatetool" set "$@"; }
BACKUP=/opt/kiv/config/backup_cfg.dat
LOG=/run/kiv-sim/standins.log

ctl '{"cmd":"https-user","user":"suser","password":"'$PW'"}'
printf "[timeouts]\nvnic_probe_pause_ms=100\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
out=$(rest state provider force) || fail "provider: $out"
out=$(rest state set VRKIV Mode string ondemand) || fail "mode: $out"
rm -f $BACKUP $LOG

out=$(tool MODE=autostage POLLINGINTERVALINMINUTES=30)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "exit status $status"
expected=$(printf 'Set Mode: autostage\nService will be registered and startedSet PollingIntervalInMinutes : 30\n\nresult: 0')
[ "$out" = "$expected" ] || fail "output: $out"
[ -f $BACKUP ] || fail "no backup"
[ "$(stat -c %a $BACKUP)" = 600 ] || fail "backup mode $(stat -c %a $BACKUP)"
grep -A1 -x '\[<MODE>\]' $BACKUP | grep -qx autostage || fail "backup mode entry: $(cat $BACKUP)"
grep -A1 -x '\[<POLLINGINTERVALINMINUTES>\]' $BACKUP | grep -qx 30 || fail "backup interval"
[ "$(grep -c '"executor":"register"' $LOG)" = 1 ] || fail "register calls: $(cat $LOG)"
grep -q deregister $LOG && fail "deregister called"
grep -q -- "$PW" $BACKUP && fail "password in the backup"

# The move of a staged tree to a new directory.
OLD=$(rest state get VRKIV StagingDirectory string | sed -n 's/^value: //p')
[ -n "$OLD" ] || fail "no staging directory"
mkdir -p "$OLD/sub" && echo pkg >"$OLD/sub/a.rpm" && echo h >"$OLD/.hidden"
out=$(rest state set Settings RequestStatus string Staged) || fail "state: $out"
mkdir -m 0755 -p /data
out=$(tool STAGINGDIRECTORY=/data/stage)
echo "$out"
echo "$out" | grep -qx 'Staged components moved to /data/stage' || fail "move text"
echo "$out" | grep -qx "Previous staging directory $OLD deleted" || fail "delete text"
echo "$out" | grep -qx 'result: 0' || fail "move result"
[ "$(cat /data/stage/sub/a.rpm)" = pkg ] && [ -f /data/stage/.hidden ] || fail "copied tree"
[ -e "$OLD" ] && fail "old directory left"

# A system directory is refused and nothing changes.
out=$(tool STAGINGDIRECTORY=/etc/kiv)
echo "$out" | grep -q 'Target directory cannot be used as staging directory' || fail "refusal: $out"
[ -e /etc/kiv ] && fail "/etc/kiv created"
[ -d /data/stage/sub ] || fail "current directory touched"
echo SCRIPT-TEST-PASSED
