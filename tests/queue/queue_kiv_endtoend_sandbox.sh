#!/bin/bash
# The queued update through the real "/opt/kiv/bin/kiv" inside sim/sandbox
# --bmc-https-ca --os rhel8 --record DIR --uptime DIR/uptime, against the
# emulated type-7 BMC with its update task queue, as an administrator and
# the service drive it:
#   kiv -deploy        a BMC item, a signed agent rpm, a UEFI-only item: the
#                      rpm is installed, the walk stops at the UEFI item and
#                      only advises the restart;
#   kiv -activate      the UEFI item waits behind finished items: restart;
#   kiv -deployreboot  the same queue again: the walk itself restarts;
#   kiv -deployfinish  after the restart, an agent item left "InProgress"
#                      by a self-update is finished with the return code;
#   kiv /svc           mode "autodeploy": the service's cycle walks the
#                      queue and takes a new BMC item to "Complete";
#   kiv -deployreboot  three times with a restart (a new boot id) between
#                      each, a finished item asking for a restart while the
#                      queue stays pending: one restart is asked, not three;
#                      a step of the wall clock is no restart.
. "$(dirname "$0")/queue_kiv_common.sh"

# The agent's component: an rpm signed with a key the agent knows.
"$S/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm qdrv 1.0.0 \
    --sign known1 --file qdrv-1.0.0.rpm >/dev/null || fail "make-packages"
ctl '{"cmd":"repo-put","name":"qdrv-1.0.0.rpm","hex":"'"$(xxd -p "$WORK/qdrv-1.0.0.rpm" | tr -d '\n')"'"}'
ctl '{"cmd":"resource-put","path":"'"$R"'/qdrv","value":{"Name":"Driver","Filename":"qdrv-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'

item 1 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"bmc.bin"}'
item 2 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R"'/qdrv"}'
item 3 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Uefi"],"Filename":"bios.bin"}'
# The BMC applies its own item after the walk has looked twice.
ctl '{"cmd":"task-advance","path":"'"$Q"'/1","after_reads":2,"state":"Complete","result":{"MessageId":"Success"}}'

# ---- kiv -deploy: the DEPLOY row may not restart the server.
run -deploy
[ "$(states 1 2 3)" = "Complete Complete Pending " ] || fail "deploy: states $(states 1 2 3)"
rpm -q qdrv >/dev/null 2>&1 || fail "deploy: the rpm is not installed"
[ "$(member "$Q/2" Result.MessageId)" = Success ] || fail "deploy: agent item's result"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateRebootRequired ] ||
    fail "deploy: MessageID $(member "$P/Settings" MessageID)"
[ "$(member "$P/Settings" InstallOrStageOccurredViaMode)" = DeployedInOnDemandOxaQueuedMode ] ||
    fail "deploy: via mode"
newlog | grep -q 'Updating the component bios.bin requires reboot' || fail "deploy: UEFI line"
newlog | grep -q 'Number of entries in the task queue is 3' || fail "deploy: entries line"
[ -z "$(shutdowns)" ] || fail "deploy: restarted without leave: $(shutdowns)"
[ -f /var/tmp/stage/qdrv-1.0.0.rpm ] || fail "deploy: not downloaded into the staging directory"

# ---- kiv -activate: the UEFI item waits behind finished items, so the
# administrator's restart is allowed.
rest state set Settings RequestStatus string InstalledPendingReboot
rest state set VRKIV LastBootUptime string "$(date +%Y%m%d%H%M%S)"
run -activate force
[ "$STATUS" = 0 ] || fail "activate: exit status $STATUS"
[ "$(shutdowns | wc -l)" = 1 ] || fail "activate: shutdown calls '$(shutdowns)'"
[ "$(states 1 2 3)" = "Complete Complete Pending " ] || fail "activate: states changed"
# The pending UEFI item makes the administrator's command start from a
# reset request ("Idle", no message id); the queued restart itself writes
# only its granular status, never "Activating".
[ "$(member "$P/Settings" RequestStatus)|$(member "$P/Settings" MessageID)" = "Idle|" ] ||
    fail "activate: request $(member "$P/Settings" RequestStatus) $(member "$P/Settings" MessageID)"

# ---- kiv -deployreboot: the walk itself asks for the restart.
rest state set Settings RequestStatus string Staged
run -deployreboot
[ "$(shutdowns | wc -l)" = 1 ] || fail "deployreboot: shutdown calls '$(shutdowns)'"
[ "$(states 1 2 3)" = "Complete Complete Pending " ] || fail "deployreboot: states"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateRebootRequired ] ||
    fail "deployreboot: MessageID"
newlog | grep -q 'The reboot action return code \[34\]' || fail "deployreboot: return code line"
[ "$(member "$P" LastBootUptime)" != None ] || fail "deployreboot: boot time not recorded"

# ---- the server restarted and UEFI applied its item. A self-update of
# the agent left its own item "InProgress" with the mark; the installed
# package runs kiv -deployfinish with the engine's return code.
boot_at 60
item 3 '{"State":"Complete","Command":"ApplyUpdate","UpdatableBy":["Uefi"],"Filename":"bios.bin","Result":{"MessageId":"Success"}}'
item 4 '{"State":"InProgress","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Filename":"kiv-6.7.0-1.linux.x86_64.rpm","ResultLog":"!KIV!"}'
rest state set VRKIV IsSelfUpdate bool true
rest state set Settings RequestStatus string Installing
mkdir -p /usr/local/kiv && : >/usr/local/kiv/kiv_recovery.dat
# What the detached run of that package leaves: its record (a package name
# no package database here holds, so this agent's own build counts) and
# rpm's output.
printf 'package=kiv-6.7.0-1.linux.x86_64.rpm\nkind=rpm\nname=kiv-test-agent\nversion=6.7.0\nrelease=1\npid=0\nexit=0\n' \
    >/usr/local/kiv/selfupdate.dat
echo "Preparing..." >/usr/local/kiv/selfupdate.log
run -deployfinish kivreturncode=0
newlog | grep -q 'update mode is detected as : 88' || fail "deployfinish: not the queued road"
[ "$(states 1 2 3 4)" = "Complete Complete Complete Complete " ] ||
    fail "deployfinish: states $(states 1 2 3 4)"
[ "$(member "$Q/4" Result.MessageId)" = Success ] || fail "deployfinish: item 4 result"
[ "$(member "$P" IsSelfUpdate)" = False ] || fail "deployfinish: IsSelfUpdate $(member "$P" IsSelfUpdate)"
[ ! -e /usr/local/kiv/kiv_recovery.dat ] || fail "deployfinish: recovery marker kept"
[ -z "$(shutdowns)" ] || fail "deployfinish: restarted after the restart"

# ---- the service: mode "autodeploy", one more item the BMC applies.
rest state set VRKIV Mode string autodeploy
rest state set Settings RequestStatus string Staged
item 5 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"bmc2.bin"}'
ctl '{"cmd":"task-advance","path":"'"$Q"'/5","after_reads":1,"state":"Complete","result":{"MessageId":"Success"}}'
rm -f /var/run/kivd.pid
mark
$KIV /svc >"$WORK/svc.out" 2>&1 &
SVC=$!
for _ in $(seq 1200); do
    [ "$(member "$Q/5" State)" = Complete ] && grep -q 'Cumulative Failure' /var/tmp/kiv/kivservice_1.log 2>/dev/null &&
        grep -q 'Number of entries in the task queue is 5' /var/tmp/kiv/kivservice_1.log && break
    kill -0 $SVC 2>/dev/null || break
    sleep 0.1
done
kill -USR1 $SVC 2>/dev/null
wait $SVC
cat "$WORK/svc.out"
echo "--- kiv /svc, one cycle"
echo "items: $(states 1 2 3 4 5)"
[ "$(member "$Q/5" State)" = Complete ] || fail "service: item 5 $(member "$Q/5" State)"
grep -q 'Number of entries in the task queue is 5' /var/tmp/kiv/kivservice_1.log ||
    fail "service: no walk"
grep -q 'Performing deployment' /var/tmp/kiv/kivservice_1.log || fail "service: no deploy"
[ -z "$(shutdowns)" ] || fail "service: autodeploy restarted the server"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateCompleted ] ||
    fail "service: MessageID $(member "$P/Settings" MessageID)"

# ---- the restart loop: a BMC item finishes asking for a restart (the
# BMC stamps it when the walk first reads it), and an expired item of the
# BMC keeps the queue "Pending" (decision 86).
# up_for N: the boot N seconds ago by the clock; restart N: a new boot id.
up_for() { printf '%s.00 100.00\n' "$1" >"$REC/uptime"; }
restart() { python3 -c 'import uuid; print(uuid.uuid4())' >"$REC/boot_id"; up_for "$1"; }
rest state set VRKIV Mode string OnDemand
rest state set VRKIV LastBootUptime string None
rest state set Settings RequestStatus string Staged
restart 600
item 6 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"bmc3.bin"}'
ctl '{"cmd":"task-advance","path":"'"$Q"'/6","after_reads":0,"state":"Complete","result":{"MessageId":"SystemResetRequired"}}'
item 7 '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Bmc"],"Filename":"late.bin","Expire":"2000-01-01T00:00:00Z"}'
run -deployreboot
asked=$(shutdowns | wc -l)
[ "$asked" = 1 ] || fail "loop, first walk: shutdown calls '$(shutdowns)'"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateRebootRequired ] || fail "loop: MessageID"
# The wall clock stepped ahead past the item's finish, no restart: by the
# times alone the recorded boot lies behind, yet the request stands.
up_for 1
run -deployreboot
[ "$(shutdowns | wc -l)" = 1 ] || fail "clock step: taken for a restart: '$(shutdowns)'"
newlog | grep -q 'The restart requested at boot [0-9]* is still to come' || fail "clock step: not logged"
restart 2
run -deployreboot
asked=$((asked + $(shutdowns | wc -l)))
newlog | grep -q 'Requested reboot is already performed' || fail "loop, second walk: restart not seen"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateCompleted ] || fail "loop, second walk: MessageID"
restart 2
run -deployreboot
asked=$((asked + $(shutdowns | wc -l)))
[ "$asked" = 1 ] || fail "loop: three walks with restarts between asked $asked restarts"
[ "$(states 6 7)" = "Complete Pending " ] || fail "loop: states $(states 6 7)"

"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password in the log"
rm -rf "$WORK"
echo SCRIPT-TEST-PASSED
