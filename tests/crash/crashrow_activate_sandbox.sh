#!/bin/bash
# One row of the crash matrix's activate road, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR
# --uptime FILE --boot-id FILE: a request staged and deployed to
# "InstalledPendingReboot" (crashrow_bundle_common.sh), then
#   list     kiv -deployreboot (the restart alone) listing its points
#   POINT    kiv -deployreboot killed at POINT (KIND[:DETAIL]@N), then what
#            an operator does next: kiv -status, kiv -deployreboot again,
#            the restart once one was handed to shutdown, kiv -verify; then
#            the truth check.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"
deployed
truth snapshot $W/truth.json || fail "snapshot"
before=$(shutdowns)

if [ "$POINT" = list ]; then
    rm -f $W/points
    out=$(KIV_CRASH_LIST=$W/points $KIV -deployreboot oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    echo "--- kiv -deployreboot -> $? ($(request))"
    [ "$(shutdowns)" -gt "$before" ] || fail "no restart handed over: $out"
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -deployreboot killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -deployreboot oxausername=$USER_NAME \
    oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
[ "$(shutdowns)" -gt "$before" ] || kiv -deployreboot
if [ "$(shutdowns)" -gt "$before" ]; then
    echo "--- the server restarts"
    restart
    kiv -verify
fi
echo "--- request at the end: $(request)"
truth check $W/truth.json --staged listed-unsigned-1.0.noarch.rpm ||
    fail "the truth check failed at $POINT"
echo SCRIPT-TEST-PASSED
