#!/bin/bash
# One row of the crash matrix's queue road, inside sim/sandbox
# --bmc-https-ca --os rhel8 --record DIR --uptime DIR/uptime --boot-id
# DIR/boot_id: a walk of [ApplyUpdate, ResetServer, ApplyUpdate] through
# the real rpm (signed fixture packages from the BMC's repository), by
# kiv -deployreboot, then
#   list     the walk with the crash seam listing its points
#   POINT    the walk killed at POINT (KIND[:DETAIL]@N), then what an
#            operator does next: kiv -status, kiv -deployreboot again, and
#            once a restart was handed to shutdown, the restart (a new boot
#            id) and the walk again; then the truth check.
# Arguments: the build directory, the source directory, list or POINT.
B=$1
SRC=$2
POINT=$3
. "$SRC/tests/queue/queue_kiv_common.sh" "$B" "$SRC"
W=/var/tmp/crashrow
mkdir -p $W
truth() {
    "$SRC/sim/truthcheck/truthcheck" "$@" --bmcctl "$B/bin/kiv-bmcctl" --ns $P \
        --package qone-1.0.0.rpm=qone --package qtwo-1.0.0.rpm=qtwo
}
pkg() {
    "$SRC/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm "$1" 1.0.0 \
        --sign known1 --file "$1-1.0.0.rpm" >/dev/null || fail "make-packages $1"
    ctl '{"cmd":"repo-put","name":"'"$1"'-1.0.0.rpm","hex":"'"$(xxd -p "$WORK/$1-1.0.0.rpm" | tr -d '\n')"'"}'
    ctl '{"cmd":"resource-put","path":"'"$R/$1"'","value":{"Name":"Driver '"$1"'","Filename":"'"$1"'-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'
}
pkg qone
pkg qtwo
agent() { echo '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R/$1"'"}'; }
item 1 "$(agent qone)"
item 2 '{"State":"Pending","Command":"ResetServer","UpdatableBy":["RuntimeAgent"]}'
item 3 "$(agent qtwo)"
restart() {
    python3 -c 'import uuid; print(uuid.uuid4())' >"$REC/boot_id"
    printf '30.00 10.00\n' >"$REC/uptime"
}
truth snapshot $W/truth.json || fail "snapshot"

if [ "$POINT" = list ]; then
    out=$(KIV_CRASH_LIST=$W/points $KIV -deployreboot </dev/null 2>&1)
    echo "--- kiv -deployreboot -> $? (items: $(states 1 2 3))"
    echo "POINTS-BEGIN"
    cat $W/points
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
fi

echo "--- kiv -deployreboot killed at $POINT"
out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -deployreboot </dev/null 2>&1)
status=$?
grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
echo "items after the kill: $(states 1 2 3)"
run -status
restarted=0
for _ in 1 2 3; do
    if [ "$restarted" = 0 ] && [ -n "$(tail -c +1 "$STUBS" 2>/dev/null | grep '^shutdown')" ]; then
        echo "--- the server restarts"
        restart
        restarted=1
    fi
    run -deployreboot
    case "$(states 1 2 3)" in *Pending* | *InProgress*) ;; *) break ;; esac
    [ "$restarted" = 1 ] && [ -n "$(shutdowns)" ] && break
done
truth check $W/truth.json
result=$?
[ $result = 0 ] || fail "the truth check failed at $POINT"
echo SCRIPT-TEST-PASSED
