#!/bin/bash
# One row of the crash matrix's verify road, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR
# --uptime FILE --boot-id FILE: a request staged, deployed and restarted
# by kiv -deployreboot (crashrow_bundle_common.sh), the server restarted,
# then
#   list     kiv -verify listing its points
#   POINT    kiv -verify killed at POINT (KIND[:DETAIL]@N), then what an
#            operator does next: kiv -status, kiv -verify again; then the
#            truth check.
# Arguments: the build directory, the source directory, list or POINT.
. "$(dirname "$0")/crashrow_bundle_common.sh" "$@"
deployed
truth snapshot $W/truth.json || fail "snapshot"
kiv -deployreboot
[ "$(shutdowns)" -gt 0 ] || fail "no restart handed over"
restart

if [ "$POINT" = list ]; then
    rm -f $W/points
    out=$(KIV_CRASH_LIST=$W/points $KIV -verify oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    echo "--- kiv -verify -> $? ($(request))"
    case "$(request)" in Activated*) ;; *) fail "the verify did not activate: $out" ;; esac
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -verify killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -verify oxausername=$USER_NAME \
    oxapassword=$PASSWORD </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "--- request after the kill: $(request)"
kiv -status
kiv -verify
echo "--- request at the end: $(request)"
truth check $W/truth.json --staged listed-unsigned-1.0.noarch.rpm ||
    fail "the truth check failed at $POINT"
case "$(request)" in
Activated*) ;;
*) fail "the verify after the restart left $(request) at $POINT" ;;
esac
echo SCRIPT-TEST-PASSED
