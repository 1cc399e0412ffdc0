#!/bin/bash
# "/opt/kiv/bin/kiv -activate" on an Mk9 server (its SMBIOS product name)
# inside sim/sandbox --bmc-https-ca, where the update-mode decision takes the
# baseline road and the request's own state is the agent's to move: the
# "Activating" write before the restart, the state gate, the automatic
# modes' refusals with their message ids, the 5-second boot window and a
# refused state write. The request is written through kiv-rest; the uptime
# file is bound over /proc/uptime.
set -u
B=$1
E2E_USER=muser
E2E_PW=Mk9-Pw-5521-secret
E2E_SETTINGS=/rest/v1/systems/1/vrkiv/Settings
E2E_REST_ARGS=--legacy
# shellcheck source=tests/activate/e2e_common.sh
. "$(dirname "$0")/e2e_common.sh"
CREDS="oxausername=muser oxapassword=$E2E_PW"

e2e_setup

given() {
    local status=$1 mode=${2:-OnDemand} sub=${3:-Ignore} lastboot=${4:-$(stamp $(date +%s))}
    rest state set Settings RebootOptions object \
        '{"Action":"Always","RebootMessage":"activation by test","DelaySeconds":60}'
    rest state set Settings RequestStatus string "$status"
    rest state set Settings MessageID string Deployed
    rest state set Settings UpdateSubOperationAllowed string "$sub"
    rest state set VRKIV Mode string "$mode"
    rest state set VRKIV OperationRequestor string "OS Administrator"
    rest state set VRKIV LastBootUptime string "$lastboot"
    : >/usr/lib/kiv-sim/stub-exit
    mark_stubs
}
run() {
    # shellcheck disable=SC2086
    OUT=$($KIV "$@" $CREDS </dev/null 2>&1)
    STATUS=$?
    echo "$OUT"
}

BOOT=$(($(date +%s) - 1000))
boot_at $BOOT

# ---- one table: the state gate, the automatic modes and the boot window.
# The boot a run reads moves by up to a second with the writer's lag, so
# the window's rows keep that second clear of the 5 s (the exact bound is
# checked in-process with the clock seam).
# what | state | mode | suboperation | stored boot (seconds after BOOT) |
#   exit | text ("-": none) | state after | message id after | restarts
ROWS=(
    "pending reboot|InstalledPendingReboot|OnDemand|Ignore|60|0|System is going to be rebooted in 5 seconds|Activating|Success|1"
    "pending reboot in lower case|installedpendingreboot|OnDemand|Ignore|60|0|System is going to be rebooted in 5 seconds|Activating|Success|1"
    "staged|Staged|OnDemand|Ignore|60|1|Current deploy status is Staged. Activation cannot be performed.|Staged|Deployed|0"
    "auto mode, restart allowed, mode too low|InstalledPendingReboot|AutoDeploy|DeployReboot|60|1|-|InstalledPendingReboot|HigherKIVModeIsNeeded|0"
    "auto restart mode, restart not allowed|InstalledPendingReboot|AutoDeployReboot|Deploy|60|1|-|InstalledPendingReboot|WaitingForUpdateManagerInstruction|0"
    "auto mode, the rule ignored|InstalledPendingReboot|AutoDeploy|Ignore|60|0|System is going to be rebooted in 5 seconds|Activating|Success|1"
    "booted 2 s after the record, within the 5 s|InstalledPendingReboot|OnDemand|Ignore|-2|0|System is going to be rebooted in 5 seconds|Activating|Success|1"
    "booted 8 s after the record|InstalledPendingReboot|OnDemand|Ignore|-8|1|Reboot detected. Use -verify command to move the state to activated|InstalledPendingReboot|Deployed|0"
)
for row in "${ROWS[@]}"; do
    IFS='|' read -r what status mode sub offset code text after id restarts <<<"$row"
    echo "--- $what"
    given "$status" "$mode" "$sub" "$(stamp $((BOOT + offset)))"
    run -activate force
    [ "$STATUS" = "$code" ] || fail "$what: exit status $STATUS, not $code"
    if [ "$text" = - ]; then
        [ -z "$(echo "$OUT" | grep -v '^$')" ] || fail "$what: console text '$OUT'"
    else
        echo "$OUT" | grep -qxF "$text" || fail "$what: no '$text'"
    fi
    [ "$(remote RequestStatus)" = "$after" ] || fail "$what: state $(remote RequestStatus)"
    case $(remote MessageID) in
    "$id" | *".$id") ;;
    *) fail "$what: message id $(remote MessageID), not $id" ;;
    esac
    calls=$(shutdowns | wc -l)
    [ "$calls" = "$restarts" ] || fail "$what: $calls shutdown calls, not $restarts"
    if [ "$restarts" = 1 ]; then
        [ "$(shutdowns)" = "-r|--|now|activation by test" ] || fail "$what: stub got '$(shutdowns)'"
        case $(remote Granular) in
        *.RebootingSystem) ;;
        *) fail "$what: granular status '$(remote Granular)'" ;;
        esac
    fi
done

# ---- the shutdown refuses: "ActivateFailed" with the restart's error.
echo "--- shutdown fails"
given InstalledPendingReboot OnDemand Ignore "$(stamp $((BOOT + 60)))"
echo shutdown=1 >/usr/lib/kiv-sim/stub-exit
run -activate force
[ "$STATUS" = 1 ] || fail "stub failing: exit status $STATUS"
echo "$OUT" | grep -qx 'Reboot Failed' || fail "stub failing: no 'Reboot Failed'"
echo "$OUT" | grep -q 'System is going to be rebooted' && fail "stub failing: restart announced"
[ "$(remote RequestStatus)" = ActivateFailed ] || fail "stub failing: state $(remote RequestStatus)"
case $(remote MessageID) in RebootError | *.RebootError) ;; *) fail "stub failing: $(remote MessageID)" ;; esac

# ---- the BMC refuses the "Activating" write: nothing restarts.
echo "--- the state write refused"
given InstalledPendingReboot OnDemand Ignore "$(stamp $((BOOT + 60)))"
for m in PATCH PUT; do
    ctl "{\"cmd\":\"https-fail\",\"method\":\"$m\",\"path\":\"$E2E_SETTINGS\",\"status\":500,\"count\":100}" >/dev/null
done
run -activate force
for m in PATCH PUT; do
    ctl "{\"cmd\":\"https-fail\",\"method\":\"$m\",\"path\":\"$E2E_SETTINGS\",\"status\":500,\"count\":0}" >/dev/null
done
[ "$STATUS" != 0 ] || fail "refused write: exit status 0"
echo "$OUT" | grep -q 'System is going to be rebooted' && fail "refused write: restart announced"
[ -z "$(shutdowns)" ] || fail "refused write: the stub ran"
[ "$(remote RequestStatus)" = InstalledPendingReboot ] ||
    fail "refused write: state $(remote RequestStatus)"

e2e_done
