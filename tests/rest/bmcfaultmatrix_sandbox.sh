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
# its fault kind), "all" every row of the roads given (default all).
. "$(dirname "$0")/../queue/queue_kiv_common.sh"
SET=${3:-ci}
shift 3
ROADS=${*:-"status set walk stop"}
[ "$SET" = ci ] && [ -z "$*" ] && ROADS=status
TRUTH="$S/sim/truthcheck/truthcheck"
export KIV_BUILD_DIR=$B
KINDS_ALL="status:401 status:403 status:500 status:503 reset silence cut shape member-type"
# Short REST deadlines on the real clock: a silent BMC costs seconds. The
# library's own wait (divided by the time scale) is cut to 8 s as well.
sed -i 's/^http_io_ms=.*/http_io_ms=800000/; s/^http_connect_ms=.*/http_connect_ms=500000/' \
    /opt/kiv/vital/kiv.conf
printf "rest_read_ms=5000\nrest_write_ms=8000\n" >>/opt/kiv/vital/kiv.conf

ROWS=0
FAILED=0
CIROWS=0
bmcjson() { "$B/bin/kiv-bmcctl" "$1"; }
# The requests since index $1 as "METHOD PATH" lines (bodies in $WORK/bodies).
calls_since() {
    bmcjson '{"cmd":"https-requests"}' | python3 -c '
import json, sys
reqs = json.load(sys.stdin)["requests"][int(sys.argv[1]):]
with open(sys.argv[2], "w") as bodies:
    for r in reqs:
        path = r["target"].split("?")[0]
        print(r["method"], path, r.get("status", 0), r.get("fault", "-"))
        bodies.write(json.dumps([r["method"], path, r.get("body", "")]) + "\n")
' "$1" "$WORK/bodies"
}
request_count() { bmcjson '{"cmd":"https-requests"}' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'; }

# ---- the roads: a preparation and a command each.
agent() { echo '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R/$1"'"}'; }
"$S/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm qmat 1.0.0 \
    --sign known1 --file qmat-1.0.0.rpm >/dev/null || fail "make-packages"
ctl '{"cmd":"repo-put","name":"qmat-1.0.0.rpm","hex":"'"$(xxd -p "$WORK/qmat-1.0.0.rpm" | tr -d '\n')"'"}'
ctl '{"cmd":"resource-put","path":"'"$R/qmat"'","value":{"Name":"Driver qmat","Filename":"qmat-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'

prepare() {
    ctl '{"cmd":"rest-clear-faults"}'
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
    esac
}
command_of() {
    case $1 in
    status) echo "-status" ;;
    set) echo "-set pollingintervalinminutes=30" ;;
    walk) echo "-deploy" ;;
    stop) echo "-stop" ;;
    esac
}

run_command() {
    mark
    # shellcheck disable=SC2046
    OUT=$(timeout 300 $KIV $(command_of "$1") </dev/null 2>&1)
    STATUS=$?
}

# One row: road, method, path, occurrence, kind.
row() {
    local road=$1 method=$2 path=$3 nth=$4 kind=$5 status=500 k=$5 why=""
    case $kind in status:*) status=${kind#status:} k=status ;; esac
    prepare "$road"
    python3 "$TRUTH" snapshot "$WORK/snap" --package qmat-1.0.0.rpm=qmat >/dev/null 2>&1
    ctl '{"cmd":"rest-fault","kind":"'"$k"'","status":'"$status"',"method":"'"$method"'","path":"'"$path"'","nth":'"$nth"'}'
    local from
    from=$(request_count)
    run_command "$road"
    local faulted=$STATUS out=$OUT
    calls_since "$from" >"$WORK/rowcalls"
    grep -q " $k\$" "$WORK/rowcalls" || why="$why; the fault was never used"
    if [ "$status" != 401 ] && [ "$status" != 403 ] || [ "$k" != status ]; then
        [[ $out == *"oxausername"* || $out == *"requires app account"* ]] &&
            why="$why; credentials advice for $kind"
    fi
    # A write stopped before it took effect: exit 0 only if a retry landed.
    if [ "$faulted" = 0 ] && [ "$method" != GET ] &&
        { [ "$k" = status ] || [ "$k" = reset ] || [ "$k" = silence ]; }; then
        python3 - "$WORK/bodies" "$method" "$path" "$B/bin/kiv-bmcctl" <<'EOF' || why="$why; exit 0 but the write did not land"
import json, subprocess, sys
bodies, method, path, ctl = sys.argv[1:5]
sent = None
for line in open(bodies):
    m, p, b = json.loads(line)
    if m == method and p == path and b:
        sent = b
if method != "PATCH" or not sent:
    sys.exit(0)
try:
    want = json.loads(sent)
except ValueError:
    sys.exit(0)
held = json.loads(subprocess.run([ctl, json.dumps({"cmd": "resource-get", "path": path})],
                                 capture_output=True, text=True).stdout or "{}").get("value", {})
for k, v in want.items():
    if isinstance(v, (str, int, bool)) and held.get(k) != v:
        sys.exit(1)
EOF
    fi
    ctl '{"cmd":"rest-clear-faults"}'
    local truth
    truth=$(python3 "$TRUTH" check "$WORK/snap" --package qmat-1.0.0.rpm=qmat 2>&1) ||
        why="$why; $(echo "$truth" | grep '^TRUTH' | head -3 | tr '\n' ' ')"
    # The fault lifted, the next command completes as it did clean.
    [ "$road" = walk ] && prepare walk
    run_command "$road"
    [ "$STATUS" = "${CLEAN[$road]}" ] || why="$why; after the fault: exit $STATUS (clean ${CLEAN[$road]})"
    ROWS=$((ROWS + 1))
    if [ -n "$why" ]; then
        FAILED=$((FAILED + 1))
        echo "ROW-FAILED $road $method $path #$nth $kind (exit $faulted)${why}"
        echo "$out" | tail -n 5 | sed 's/^/    /'
    else
        echo "row ok $road $method $path #$nth $kind (exit $faulted, $(($(date +%s) - START)) s)"
    fi
}

declare -A CLEAN
START=$(date +%s)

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

for road in $ROADS; do
    prepare "$road"
    from=$(request_count)
    run_command "$road"
    CLEAN[$road]=$STATUS
    [ "$STATUS" = 0 ] || fail "$road: the clean run exits $STATUS: $OUT"
    # A session's own path differs from run to run: any session matches.
    calls_since "$from" | awk '$2 !~ /^\/khlwrite/ {
        sub(/\/Sessions\/[^\/]+\/?$/, "/Sessions/*", $2); print $1, $2 }' >"$WORK/listing.$road"
    echo "--- $road: $(wc -l <"$WORK/listing.$road") calls ($(command_of "$road"))"
    sed 's/^/    /' "$WORK/listing.$road"
    # Each call with its occurrence number among calls of its method and path.
    awk '{n[$0]++; print $1, $2, n[$0]}' "$WORK/listing.$road" >"$WORK/numbered.$road"
    reads=$(grep -c '^GET ' "$WORK/numbered.$road")
    # The spread of reads: every third (CI takes the writes alone).
    step=3
    i=0 g=0
    while read -r method path nth; do
        i=$((i + 1))
        if [ "$method" = GET ]; then
            g=$((g + 1))
            [ $(((g - 1) % step)) = 0 ] || continue
        fi
        if [ "$SET" = ci ]; then
            # The first occurrence of the first write (the login), with
            # the fault kind its place in the listing gives.
            [ "$method" != GET ] && [ "$nth" = 1 ] && [ "$CIROWS" -lt 1 ] || continue
            CIROWS=$((CIROWS + 1))
            set -- $KINDS_ALL
            shift $((i % 9))
            kinds=$1
        else
            kinds=$KINDS_ALL
        fi
        for kind in $kinds; do
            row "$road" "$method" "$path" "$nth" "$kind"
        done
    done <"$WORK/numbered.$road"
done
# ---- the member matrix: each member of each resource the status reads,
# of another type on every read: the command still runs as it did clean.
member_row() {
    local path=$1 member=$2 why=""
    prepare status
    ctl '{"cmd":"rest-fault","kind":"member-type","method":"GET","path":"'"$path"'","member":"'"$member"'","count":-1}'
    run_command status
    ctl '{"cmd":"rest-clear-faults"}'
    [ "$STATUS" = "${CLEAN[status]}" ] || why="$why; exit $STATUS (clean ${CLEAN[status]})"
    [[ $OUT == *"answer unusable"* ]] && why="$why; the whole resource refused"
    ROWS=$((ROWS + 1))
    if [ -n "$why" ]; then
        FAILED=$((FAILED + 1))
        echo "ROW-FAILED member $path $member${why}"
        echo "$OUT" | tail -n 5 | sed 's/^/    /'
    else
        echo "row ok member $path $member"
    fi
}
if [ -n "${CLEAN[status]:-}" ] && [ "$SET" = all ]; then
    for path in $(awk '$1 == "GET" {print $2}' "$WORK/listing.status" | sort -u); do
        members=$(get "$path" 2>/dev/null | python3 -c '
import json, sys
try:
    v = json.load(sys.stdin)["value"]
except Exception:
    sys.exit(0)
print(" ".join(k for k in v if not k.startswith("@")))' 2>/dev/null)
        [ "$SET" = ci ] && members=$(echo "$members" | awk '{print $1}')
        for m in $members; do member_row "$path" "$m"; done
    done
fi

echo "matrix: $ROWS rows, $FAILED failed, $(($(date +%s) - START)) s"
[ "$FAILED" = 0 ] || fail "$FAILED of $ROWS rows failed"
rm -rf "$WORK"
echo SCRIPT-TEST-PASSED
