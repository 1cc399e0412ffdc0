#!/bin/bash
# What the real "/opt/kiv/bin/kiv" reports of queued work that did not
# happen, inside sim/sandbox --bmc-https-ca --os rhel8 --record DIR
# --uptime DIR/uptime, with real rpm packages against the emulated BMC:
#   an rpm whose dependency is missing, one whose install script fails:
#                      the item is "Exception", the walk fails and stops;
#   an agent restart:  once handed to shutdown, no further item runs;
#   an unreadable item: the walk fails and stays "in progress".
. "$(dirname "$0")/queue_kiv_common.sh"

# Signed rpms the agent may install: two that fail, one that is fine.
pkg() {
    "$S/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm "$1" 1.0.0 \
        --sign known1 --file "$1-1.0.0.rpm" "${@:2}" >/dev/null || fail "make-packages $1"
    ctl '{"cmd":"repo-put","name":"'"$1"'-1.0.0.rpm","hex":"'"$(xxd -p "$WORK/$1-1.0.0.rpm" | tr -d '\n')"'"}'
    ctl '{"cmd":"resource-put","path":"'"$R/$1"'","value":{"Name":"Driver '"$1"'","Filename":"'"$1"'-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'
}
pkg qneedy --requires nosuchcapability
pkg qbroken --pre-exit 1
pkg qfine
agent() { echo '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R/$1"'"}'; }
clear_queue() {
    for n in 1 2 3 4 5; do
        "$B/bin/kiv-bmcctl" '{"cmd":"resource-delete","path":"'"$Q/$n"'"}' >/dev/null 2>&1
    done
}

# ---- a failed installation is no completed item.
for BAD in qneedy qbroken; do
    clear_queue
    rest state set Settings RequestStatus string Staged
    item 1 "$(agent $BAD)"
    item 2 "$(agent qfine)"
    run -deploy
    [ "$STATUS" != 0 ] || fail "$BAD: exit status 0"
    [ "$(states 1 2)" = "Exception Pending " ] || fail "$BAD: states $(states 1 2)"
    case $(member "$Q/1" Result.MessageId) in
    UpdateFailed | UpdateDependencyFailure) ;;
    *) fail "$BAD: result $(member "$Q/1" Result.MessageId)" ;;
    esac
    rpm -q $BAD >/dev/null 2>&1 && fail "$BAD: installed"
    rpm -q qfine >/dev/null 2>&1 && fail "$BAD: the next item ran"
    [ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateCompleted ] ||
        fail "$BAD: MessageID $(member "$P/Settings" MessageID)"
    [ -z "$(shutdowns)" ] || fail "$BAD: restarted"
done

# ---- the agent's restart: handed to shutdown, nothing more runs.
clear_queue
rest state set Settings RequestStatus string Staged
rest state set VRKIV LastBootUptime string None
item 1 '{"State":"Pending","Command":"ResetServer","UpdatableBy":["RuntimeAgent"]}'
item 2 "$(agent qfine)"
run -deployreboot
[ "$STATUS" = 0 ] || fail "restart: exit status $STATUS"
[ "$(shutdowns | wc -l)" = 1 ] || fail "restart: shutdown calls '$(shutdowns)'"
[[ $OUT == *"System is going to be rebooted in 5 seconds"* ]] || fail "restart: not handed over"
[ "$(states 1 2)" = "Complete Pending " ] || fail "restart: states $(states 1 2)"
[ "$(member "$Q/1" Result.MessageId)" = Success ] || fail "restart: item 1 result"
rpm -q qfine >/dev/null 2>&1 && fail "restart: the next item was installed"
newlog | grep -q 'Deploying component (qfine' && fail "restart: the next item was deployed"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateRebootRequired ] ||
    fail "restart: MessageID $(member "$P/Settings" MessageID)"

# ---- the agent's own package, which rpm refuses (its pre-install script
# fails): the next walk's item is "Exception" with that package's own log,
# never "Complete".
"$S/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" --sign known1 --pre-exit 1 \
    agent kiv 6.8.0-1 >/dev/null || fail "make-packages agent"
AGENT=kiv-6.8.0-1.linux.x86_64.rpm
ctl '{"cmd":"repo-put","name":"'"$AGENT"'","hex":"'"$(xxd -p "$WORK/$AGENT" | tr -d '\n')"'"}'
ctl '{"cmd":"resource-put","path":"'"$R/kivagent"'","value":{"Name":"Integrated Tidewell Tools","Filename":"'"$AGENT"'","Version":"6.8.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":""}}'
boot_at 10800
clear_queue
rest state set Settings RequestStatus string Staged
item 1 "$(agent kivagent)"
item 2 "$(agent qfine)"
run -deploy
[[ $OUT == *"Another version of KIV is about to get deployed"* ]] || fail "agent: not started"
for _ in $(seq 1 600); do
    grep -q "^exit=" /usr/local/kiv/selfupdate.dat 2>/dev/null && break
    sleep 0.1
done
grep -qx "exit=[1-9][0-9]*" /usr/local/kiv/selfupdate.dat ||
    fail "agent: no exit status noted: $(cat /usr/local/kiv/selfupdate.dat 2>&1)"
rpm -q kiv 2>/dev/null | grep -q 6.8.0 && fail "agent: installed"
run -deploy
[ "$STATUS" != 0 ] || fail "agent: exit status 0"
[ "$(states 1 2)" = "Exception Pending " ] || fail "agent: states $(states 1 2)"
rpm -q qfine >/dev/null 2>&1 && fail "agent: the next item ran"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateCompleted ] ||
    fail "agent: MessageID $(member "$P/Settings" MessageID)"
[ "$(member "$Q/1" Result.MessageId)" = UpdateFailed ] ||
    fail "agent: result $(member "$Q/1" Result.MessageId)"
log=$(member "$Q/1" ResultLog)
[[ $log == *"Source:   $AGENT"* && $log == *"error"* ]] || fail "agent: result log '$log'"
[ "$(member "$P" SelfUpdateStatus)" = Failed ] || fail "agent: $(member "$P" SelfUpdateStatus)"
rpm -e qfine >/dev/null 2>&1

# ---- six failed reads of the first item: nothing is known to be done.
boot_at 7200
clear_queue
rest state set Settings RequestStatus string Staged
item 1 "$(agent qfine)"
item 2 "$(agent qfine)"
ctl '{"cmd":"https-fail","method":"GET","path":"'"$Q/1"'","status":500,"body":"{}","count":6}'
run -deploy
[ "$STATUS" = 1 ] || fail "unreadable: exit status $STATUS"
[ "$(states 1 2)" = "Pending Pending " ] || fail "unreadable: states $(states 1 2)"
[ "$(member "$P/Settings" MessageID)" = OxaQueuedUpdateInProgress ] ||
    fail "unreadable: MessageID $(member "$P/Settings" MessageID)"
rpm -q qfine >/dev/null 2>&1 && fail "unreadable: an item ran"

rm -rf "$WORK"
echo SCRIPT-TEST-PASSED
