#!/bin/bash
# One row of the crash matrix's road that moves the staging directory,
# inside sim/sandbox --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios
# FILE --record DIR --uptime FILE --boot-id FILE: a request staged by
# kiv -stage (crashrow_bundle_common.sh), then
#   list     kiv -set stagingdirectory=NEW with the crash seam listing its
#            points
#   POINT    that command killed at POINT (KIND[:DETAIL]@N), then what an
#            operator does next: kiv -status, the same command again, and
#            the truth check: the staging directory the BMC names holds
#            the staged package while the request reads "Staged", and a
#            deploy from it runs.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"
COMPONENT=listed-unsigned-1.0.noarch.rpm
NEW=/var/tmp/kiv/moved
kiv -stage
[ "$(request)" = "Staged Success" ] || fail "stage: $(request)"
stage_child_gone || fail "the dry run's child outlived its run"
truth snapshot $W/truth.json || fail "snapshot"

if [ "$POINT" = list ]; then
    rm -f $W/points
    out=$(KIV_CRASH_LIST=$W/points $KIV -set stagingdirectory=$NEW oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    echo "--- kiv -set stagingdirectory=$NEW -> $? ($(request))"
    echo "$out" | tail -n 20
    echo "$out" | grep -qx "Set StagingDirectory: $NEW" || fail "the move was not made: $out"
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -set stagingdirectory=$NEW killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -set stagingdirectory=$NEW oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
out=$($KIV -set stagingdirectory=$NEW oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
echo "--- kiv -set stagingdirectory=$NEW -> $?"
echo "$out" | tail -n 6
# The truth, and what the request claims staged deploys from the directory now named.
staged_deploys move
echo SCRIPT-TEST-PASSED
