#!/bin/bash
# One row of the crash matrix's stage road, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR
# --uptime FILE --boot-id FILE: a "Pending" request whose baseline is a
# bundle on the emulator's virtual media (crashrow_bundle_common.sh), then
#   list     kiv -stage with the crash seam listing its points
#   POINT    kiv -stage killed at POINT (KIND[:DETAIL]@N), then what an
#            operator does next: kiv -status, kiv -stage again, and the
#            truth check (a "Staged" request holds its package in the
#            staging directory; no image left mounted, no dry run left),
#            and a request left "Staged" then deploys.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"
COMPONENT=listed-unsigned-1.0.noarch.rpm
truth snapshot $W/truth.json || fail "snapshot"

if [ "$POINT" = list ]; then
    rm -f $W/points
    out=$(KIV_CRASH_LIST=$W/points $KIV -stage oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    echo "--- kiv -stage -> $? ($(request))"
    [ "$(request)" = "Staged Success" ] || fail "the stage did not stage: $out"
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -stage killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -stage oxausername=$USER_NAME \
    oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
kiv -stage
echo "--- request after the next stage: $(request)"
stage_child_gone || fail "the dry run's child outlived its run"
# The truth, and what the request claims staged deploys.
staged_deploys stage
echo SCRIPT-TEST-PASSED
