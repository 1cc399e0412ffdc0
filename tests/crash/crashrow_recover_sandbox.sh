#!/bin/bash
# One row of the crash matrix's recover road, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR
# --uptime FILE --boot-id FILE: the bundle request of
# crashrow_bundle_common.sh left interrupted by a killed command, then the
# recovery (kiv -status recovers first) killed in its turn. The interrupted
# states (SCENARIO):
#   staging     kiv -stage killed at "Staging", its image inserted and mounted
#   installing  kiv -deploy killed once "Installing" is written (no engine)
#   installed   kiv -deploy killed once its engine's run ended well, its
#               install details left and the request still "Installing"
#   running     kiv -deploy killed once its engine is noted (the BMC has no
#               pid yet), the engine's run still under way for a while
# Rows:
#   list                       each scenario's kiv -status listing its
#                              points (the kind prefixed "SCENARIO/")
#   SCENARIO/KIND[:DETAIL]@N   the scenario, kiv -status killed at the point,
#                              then what an operator does next: kiv -status,
#                              the interrupted command again (kiv -stage, or
#                              kiv -deploy; kiv -deployreboot after a deploy
#                              that stands), and the truth check.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"
COMPONENT=listed-unsigned-1.0.noarch.rpm
# The running scenario first: its kill counts the deploy's BMC writes from
# the state every row starts in.
SCENARIOS="running staging installing installed"

# The command killed at the point, with the seam's list beside it; the
# truth's snapshot is taken before it, so its work counts as this row's.
killed_at() {
    local at=$1
    shift
    truth snapshot $W/truth.json || fail "snapshot"
    rm -f $W/prep.points
    KIV_CRASH_LIST=$W/prep.points KIV_CRASH_AT="$at" $KIV "$@" oxausername=$USER_NAME \
        oxapassword=$PASSWORD </dev/null >$W/prep.out 2>&1
    grep -q '^killed' $W/prep.points 2>/dev/null || fail "kiv $* did not reach $at: $(cat $W/prep.out)"
}
engine_ends() {
    for _ in $(seq 1 300); do
        pgrep -f deployinputfile.txt >/dev/null || break
        sleep 0.1
    done
}
image_mounted() { grep -q ' /media/vrkivvmediaiso ' /proc/self/mounts; }
# The request back at "Pending", as a new baseline request leaves it.
pending() {
    rest state set Settings RequestStatus string Pending | grep -qx 'result: 0' || fail "pending"
}
# The interrupted state of scenario $1.
prepare() {
    case $1 in
    staging)
        killed_at state:Staging@3 -stage
        case "$(request)" in Staging*) ;; *) fail "the killed stage left $(request)" ;; esac
        image_mounted || fail "the killed stage left no image mounted"
        ;;
    installing | installed | running)
        kiv -stage
        [ "$(request)" = "Staged Success" ] || fail "stage: $(request)"
        stage_child_gone || fail "the dry run's child outlived its run"
        # An earlier deploy's install details, as a completed deploy leaves them.
        mkdir -p /var/vr/log/localhost
        echo '<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1</NodeReturnCode><ComponentResults/></InstallDetails>' \
            >/var/vr/log/localhost/VRRUX_InstallDetails.xml
        touch -d '2 hours ago' /var/vr/log/localhost/VRRUX_InstallDetails.xml
        if [ "$1" = installing ]; then
            killed_at state:Installing@1 -deploy
        elif [ "$1" = running ]; then
            python3 - <<'PY' || fail "slow engine"
import json
p = "/run/kiv-sim/fakerux.json"
s = json.load(open(p))
s["deploy"]["progress"] = [{"after_ms": 4000, "xml": "<ExecutionDetails/>"}]
json.dump(s, open(p, "w"))
PY
            killed_at "bmc-before-send:PATCH $NS@4" -deploy
            pgrep -f deployinputfile.txt >/dev/null || fail "the engine did not outlive its agent: $(ps -ef; cat /run/kiv-sim/fakerux.log)"
        else
            # Just before the write of "InstalledPendingReboot" goes out.
            killed_at "bmc-before-send:PATCH $NS/Settings@5" -deploy
            python3 -c 'import json,sys; sys.exit(not any(r.get("operation") == "deploy" and
                r.get("end") for r in map(json.loads, open("/run/kiv-sim/fakerux.log"))))' ||
                fail "the engine's deploy run did not end: $(cat /run/kiv-sim/fakerux.log)"
        fi
        case "$(request)" in Installing*) ;; *) fail "the killed deploy left $(request)" ;; esac
        ;;
    *) fail "no scenario $1" ;;
    esac
    echo "--- $1: request $(request) after the killed command"
}

if [ "$POINT" = list ]; then
    echo "POINTS-BEGIN" >$W/all.points
    for scenario in $SCENARIOS; do
        pending
        prepare $scenario
        rm -f $W/points
        out=$(KIV_CRASH_LIST=$W/points $KIV -status oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
        echo "--- $scenario: kiv -status -> $? ($(request))"
        [ $scenario = running ] ||
            case "$(request)" in *ing\ *) fail "the recovery left $(request): $out" ;; esac
        image_mounted && fail "the recovery left the image mounted"
        sed "s|^|$scenario/|" $W/points >>$W/all.points
        engine_ends
        kiv -status
    done
    echo "POINTS-END" >>$W/all.points
    cat $W/all.points
    echo SCRIPT-TEST-PASSED
    exit 0
fi

SCENARIO=${POINT%%/*}
AT=${POINT#*/}
prepare $SCENARIO
echo "--- kiv -status killed at $AT"
rm -f $W/points
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$AT" $KIV -status oxausername=$USER_NAME \
    oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
if [ $SCENARIO = running ]; then
    # The engine the deploy left decides the request once it has ended.
    engine_ends
    kiv -status
fi
after=$(request)
echo "--- request after the status: $after"
case $after in *ing\ *) fail "the recovery left $after" ;; esac
case $SCENARIO in
staging)
    # The BMC's user asks again; what the recovery cleared blocks no stage.
    [ "${after% *}" = StageFailed ] && pending
    kiv -stage
    echo "--- request after the next stage: $(request)"
    stage_child_gone || fail "the dry run's child outlived its run"
    [ "$(request)" = "Staged Success" ] || fail "the stage after the recovery at $POINT: $(request)"
    staged_deploys recovery
    ;;
installing)
    [ "${after% *}" = InstallFailed ] || fail "a deploy whose engine never ran left $after"
    pending
    deployed
    truth check $W/truth.json || fail "the truth check failed at $POINT"
    ;;
installed | running)
    # The deploy stands: its restart is what the operator asks for next,
    # then the verify after it.
    case $after in
    InstalledPendingReboot*) ;;
    *) fail "the engine's deploy run ended well but the recovery left $after: $(grep '"deploy"' /run/kiv-sim/fakerux.log)" ;;
    esac
    before=$(shutdowns)
    kiv -deployreboot
    [ "$(shutdowns)" -gt "$before" ] || fail "no restart handed over for $(request)"
    echo "--- the server restarts"
    restart
    kiv -verify
    echo "--- request at the end: $(request)"
    truth check $W/truth.json || fail "the truth check failed at $POINT"
    ;;
esac
echo SCRIPT-TEST-PASSED
