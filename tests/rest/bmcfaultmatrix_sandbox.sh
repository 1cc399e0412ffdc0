#!/bin/bash
# The BMC fault matrix: inside sim/sandbox --bmc-https-ca --os rhel8
# --record DIR --uptime DIR/uptime, each road's command is run once clean
# to list its BMC calls in order (the emulator's request log); then, for
# each write and a deterministic spread of reads, for each fault kind, the
# emulator answers that call (its N-th occurrence) with the fault and:
#   - the truth check holds (sim/truthcheck);
#   - a write answered with a fault before it took effect gives no exit 0
#     unless the BMC holds what it wrote (a retry landed);
#   - the console never sends the operator to re-enter credentials for
#     anything but a refused login (401, 403);
#   - with the fault lifted, the same command completes as it did clean.
# Arguments: BUILD SOURCE SET [ROAD...]; SET "ci" takes the CI subset
# (a silent BMC, one bad member, the status road's first write with
# its fault kind, two members of the Settings of another type), "all"
# every row of the roads given (default all).
# The stage and the engine deploy have their own script
# (bmcfaultmatrix_engine_sandbox.sh: an Mk9 server with virtual media).
. "$(dirname "$0")/../queue/queue_kiv_common.sh"
SET=${3:-ci}
shift 3
ROADS=${*:-"status set walk stop deregister"}
[ "$SET" = ci ] && [ -z "$*" ] && ROADS=status
export KIV_BUILD_DIR=$B
# Short REST deadlines on the real clock: a silent BMC costs seconds. The
# library's own wait (divided by the time scale) is cut to 8 s as well.
sed -i 's/^http_io_ms=.*/http_io_ms=800000/; s/^http_connect_ms=.*/http_connect_ms=500000/' \
    /opt/kiv/vital/kiv.conf
printf "rest_read_ms=5000\nrest_write_ms=8000\n" >>/opt/kiv/vital/kiv.conf

# ---- the roads: a preparation and a command each.
agent() { echo '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R/$1"'"}'; }
"$S/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm qmat 1.0.0 \
    --sign known1 --file qmat-1.0.0.rpm >/dev/null || fail "make-packages"
ctl '{"cmd":"repo-put","name":"qmat-1.0.0.rpm","hex":"'"$(xxd -p "$WORK/qmat-1.0.0.rpm" | tr -d '\n')"'"}'
ctl '{"cmd":"resource-put","path":"'"$R/qmat"'","value":{"Name":"Driver qmat","Filename":"qmat-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'

prepare() {
    ctl '{"cmd":"rest-clear-faults"}'
    # A deregister row leaves no namespaces behind (forced again, they
    # would stand beside a second provider).
    get "$P" | grep -q '"ok":true' || rest state provider force
    rest state set Settings RequestStatus string Idle
    rest state set VRKIV Mode string OnDemand
    rest state set VRKIV StagingDirectory string /var/tmp/stage
    rest state set VRKIV PollingIntervalInMinutes int 5
    for n in 1 2 3; do "$B/bin/kiv-bmcctl" '{"cmd":"resource-delete","path":"'"$Q/$n"'"}' >/dev/null 2>&1; done
    rpm -e qmat >/dev/null 2>&1
    case $1 in
    walk)
        rest state set Settings RequestStatus string Staged
        rest state set VRKIV LastBootUptime string None
        boot_at 3600
        item 1 "$(agent qmat)"
        item 2 '{"State":"Pending","Command":"ResetServer","UpdatableBy":["RuntimeAgent"]}'
        item 3 "$(agent qmat)"
        ;;
    stop | deregister)
        # The service registered and running, its passes far apart, so
        # that the calls the listing numbers are the command's own.
        # On systemd (the recording systemctl stand-in) the unit runs it.
        mkdir -p /run/systemd/system
        # A deregister takes the provider and its namespaces away; the
        # register installs the service in an automatic mode only.
        $KIV -deregister </dev/null >/dev/null 2>&1
        get "$P" | grep -q '"ok":true' || rest state provider force
        rest state set VRKIV StagingDirectory string /var/tmp/stage
        rest state set VRKIV OperationRequestor string "OS Administrator"
        rest state set VRKIV Mode string AutoStage
        rest state set VRKIV PollingIntervalInMinutes int 1440
        $KIV -register </dev/null >"$WORK/register.out" 2>&1 ||
            fail "register: $(cat "$WORK/register.out")"
        for _ in $(seq 1 300); do
            [ "$(member "$P" ServiceState)" = Running ] && break
            sleep 0.1
        done
        [ "$(member "$P" ServiceState)" = Running ] || fail "register: the service does not run"
        # Its first pass ends before the command under test starts.
        sleep 3
        ;;
    esac
}
# The truth check's options.
truth_args() { echo "--package qmat-1.0.0.rpm=qmat"; }
# The namespaces put back from the local copy, as the agent does when the
# BMC lost them.
namespaces_force() { /opt/kiv/bin/kiv-rest --user quser state provider force; }
# A stop whose wait ended while the service was still in a BMC call says
# so and exits 1; the service ends when that call's deadline (seconds on
# the real clock here, while the stop's wait is scaled) has passed.
settle_of() {
    case $1 in
    stop | deregister)
        for _ in $(seq 1 300); do
            pgrep -f "^/opt/kiv/bin/kiv /svc" >/dev/null || return 0
            sleep 0.1
        done
        ;;
    esac
}
# Before the command that follows a fault.
next_of() {
    case $1 in
    walk | stop) prepare "$1" ;;
    esac
}
command_of() {
    case $1 in
    status) echo "-status" ;;
    set) echo "-set pollingintervalinminutes=30" ;;
    walk) echo "-deploy" ;;
    stop) echo "-stop" ;;
    deregister) echo "-deregister" ;;
    esac
}

. "$(dirname "$0")/bmcfaultmatrix_rows.sh"

# A shard after the first (ROW_OFFSET > 0) runs only its share of the rows.
if [ "$ROW_OFFSET" = 0 ] && [ "${MATRIX_PART:-all}" != members ]; then
# ---- a BMC that takes the connection and never answers, with working
# stored credentials: its failure is named, the credentials are not blamed.
prepare status
ctl '{"cmd":"https-framing","silent":true}'
run_command status
ctl '{"cmd":"https-framing","silent":false}'
[ "$STATUS" != 0 ] || fail "silent BMC: exit 0"
[[ $OUT == *"(no answer)"* ]] || fail "silent BMC: the failure is not named: $OUT"
[[ $OUT == *oxausername* ]] && fail "silent BMC: credentials advice: $OUT"
echo "silent BMC: exit $STATUS after $(($(date +%s) - START)) s"

# ---- one bad member of the agent's namespace costs that member only:
# every command runs, and -set writes a good value back.
bad_member() {
    local member=$1 value=$2 good=$3 setting=$4 held=${5:-$1}
    prepare status
    get "$P" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
v[sys.argv[1]] = json.loads(sys.argv[2])
print(json.dumps({"cmd": "resource-put", "path": sys.argv[3], "value": v}))' "$member" "$value" "$P" >"$WORK/put"
    ctl "$(cat "$WORK/put")"
    run_command status
    [ "$STATUS" = 0 ] || fail "bad $member $value: -status exits $STATUS: $OUT"
    [[ $OUT == *"answer unusable"* ]] && fail "bad $member $value: $OUT"
    newlog | grep -q "ERROR.*Member $member of .* is " ||
        fail "bad $member $value: no ERROR naming the member"
    OUT=$($KIV -set "$setting=$good" </dev/null 2>&1) || fail "bad $member $value: -set: $OUT"
    [ "$(member "$P" "$held")" = "$good" ] ||
        fail "bad $member $value: the BMC holds $(member "$P" "$held") for $held after -set"
    get "$P" | python3 -c '
import json, sys
sys.exit(json.load(sys.stdin)["value"].get(sys.argv[1]) == json.loads(sys.argv[2]))' "$member" "$value" ||
        fail "bad $member $value: still on the BMC after -set"
    echo "bad member $member=$value: -status and -set run"
}
bad_member OperationRequestor 7 9 pollingintervalinminutes PollingIntervalInMinutes
if [ "$SET" = all ]; then
    bad_member OperationRequestor '"VRN Quarry"' 9 pollingintervalinminutes PollingIntervalInMinutes
    bad_member Mode '[1,2]' 11 pollingintervalinminutes PollingIntervalInMinutes
    bad_member PollingIntervalInMinutes '"abc"' 7 pollingintervalinminutes
    bad_member StagingDirectory '"/etc"' /var/tmp/stage2 stagingdirectory
fi
fi

# shellcheck disable=SC2086
run_roads $ROADS
# ---- the member matrix (bmcfaultmatrix_rows.sh): CI takes the member
# whose number was once taken as a baseline and kept, and the one whose
# other type once cost the whole Settings.
if [ "$SET" = ci ] && [ -n "${CLEAN[status]:-}" ]; then
    member_row status "$P/Settings/" AdditionalBaseline </dev/null
    member_row status "$P/Settings/" RebootOptions </dev/null
fi
# shellcheck disable=SC2086
[ "$SET" = all ] && run_members ${MEMBER_ROADS:-status walk}

finish
