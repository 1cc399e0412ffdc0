# The BMC fault matrix's rows, sourced by the road scripts
# (bmcfaultmatrix_sandbox.sh, bmcfaultmatrix_engine_sandbox.sh) once they
# have defined: B, S, WORK, KIV, SET, ctl, fail, newlog, prepare ROAD,
# command_of ROAD, truth_args (the truth check's options as words),
# namespaces_force (the agent's namespaces put back from the local copy),
# P (the agent's namespace) and optionally next_of ROAD (the preparation
# before the command that follows a fault; default none).
TRUTH="$S/sim/truthcheck/truthcheck"
KINDS_ALL="status:401 status:403 status:500 status:503 reset silence cut shape member-type"
ROWS=0
FAILED=0
UNUSED=0
CIROWS=0
declare -A CLEAN
START=$(date +%s)
bmcjson() { "$B/bin/kiv-bmcctl" "$1"; }
# The requests since index $1 as "METHOD PATH" lines (bodies in $WORK/bodies).
calls_since() {
    bmcjson '{"cmd":"https-requests","from":'"$1"'}' | python3 -c '
import json, sys
reqs = json.load(sys.stdin)["requests"]
with open(sys.argv[2], "w") as bodies:
    for r in reqs:
        path = r["target"].split("?")[0]
        print(r["method"], path, r.get("status", 0), r.get("fault", "-"))
        bodies.write(json.dumps([r["method"], path, r.get("body", ""), r.get("fault", ""),
                                 r.get("status", 0)]) + "\n")
' "$1" "$WORK/bodies"
}
request_count() { bmcjson '{"cmd":"https-requests","from":1000000000}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])'; }
type next_of >/dev/null 2>&1 || next_of() { :; }
# settle_of ROAD: what the road's faulted command left running ends on its
# own bound (a service told to stop finishes its current call) before the
# truth check; default nothing.
type settle_of >/dev/null 2>&1 || settle_of() { :; }

run_command() {
    mark
    # shellcheck disable=SC2046
    OUT=$(timeout 300 $KIV $(command_of "$1") </dev/null 2>&1)
    STATUS=$?
}

# The faulted command's output, with its log when ROW_DEBUG is set.
faulted_output() {
    echo "$OUT"
    [ -z "${ROW_DEBUG:-}" ] || printf -- '--- its log:\n%s\n' "$(newlog | sed 's/^.* :: \[/[/')"
}
# The truth check, then the road's next command with the fault lifted,
# which must end as it did clean: each failure is added to the caller's
# "why".
check_after_fault() {
    local road=$1 truth
    settle_of "$road"
    # shellcheck disable=SC2046
    truth=$(python3 "$TRUTH" check "$WORK/snap" $(truth_args) 2>&1) ||
        why="$why; $(echo "$truth" | grep '^TRUTH' | head -3 | tr '\n' ' ')"
    next_of "$road"
    run_command "$road"
    [ "$STATUS" = "${CLEAN[$road]}" ] ||
        why="$why; after the fault: exit $STATUS (clean ${CLEAN[$road]}): $(echo "$OUT" | tail -n 3 | tr '\n' '|')"
}
# Counts and prints a row: LABEL, the faulted exit, the failures ("why",
# empty when none) and the faulted output (whole with ROW_DEBUG=1).
report_row() {
    local label=$1 faulted=$2 failures=$3 out=$4
    ROWS=$((ROWS + 1))
    if [ -n "$failures" ]; then
        FAILED=$((FAILED + 1))
        echo "ROW-FAILED $label (exit $faulted)$failures"
        echo "$out" | tail -n "$([ -n "${ROW_DEBUG:-}" ] && echo 5000 || echo 5)" | sed 's/^/    /'
    else
        echo "row ok $label (exit $faulted, $(($(date +%s) - START)) s)"
    fi
}

# One row: road, method, path, occurrence, kind.
row() {
    local road=$1 method=$2 path=$3 nth=$4 kind=$5 status=500 k=$5 why=""
    case $kind in status:*) status=${kind#status:} k=status ;; esac
    prepare "$road"
    # shellcheck disable=SC2046
    python3 "$TRUTH" snapshot "$WORK/snap" $(truth_args) >/dev/null 2>&1
    ctl '{"cmd":"rest-fault","kind":"'"$k"'","status":'"$status"',"method":"'"$method"'","path":"'"$path"'","nth":'"$nth"'}'
    local from
    from=$(request_count)
    run_command "$road"
    local faulted=$STATUS out
    out=$(faulted_output)
    calls_since "$from" >"$WORK/rowcalls"
    # A call a clean run made may not come in this one (a progress write
    # that depends on the time): the row tests nothing and says so.
    if ! grep -q " $k\$" "$WORK/rowcalls"; then
        ctl '{"cmd":"rest-clear-faults"}'
        UNUSED=$((UNUSED + 1))
        echo "row unused $road $method $path #$nth $kind (no such call this time)"
        return
    fi
    if [ "$status" != 401 ] && [ "$status" != 403 ] || [ "$k" != status ]; then
        [[ $out == *"oxausername"* || $out == *"requires app account"* ]] &&
            why="$why; credentials advice for $kind"
    fi
    # A write stopped before it took effect: exit 0 only if a retry landed.
    if [ "$faulted" = 0 ] && [ "$method" != GET ] &&
        { [ "$k" = status ] || [ "$k" = reset ] || [ "$k" = silence ]; }; then
        python3 - "$WORK/bodies" "$method" "$path" "$B/bin/kiv-bmcctl" <<'PY' || why="$why; exit 0 but the write did not land"
import json, subprocess, sys
bodies, method, path, ctl = sys.argv[1:5]
sent = None
later = []
for line in open(bodies):
    m, p, b, f, st = json.loads(line)
    if sent is None and m == method and p == path and b and f:
        sent = b
    elif sent is not None and m in ("PATCH", "PUT") and p == path and 200 <= st < 300:
        try:
            later.append(json.loads(b))
        except ValueError:
            pass
if method != "PATCH" or not sent:
    sys.exit(0)
try:
    want = json.loads(sent)
except ValueError:
    sys.exit(0)
# A member a later write of the agent's took over (a state it moved on
# from) was not lost.
want = {k: v for k, v in want.items() if not any(isinstance(d, dict) and k in d for d in later)}
got = json.loads(subprocess.run([ctl, json.dumps({"cmd": "resource-get", "path": path})],
                                capture_output=True, text=True).stdout or "{}")
# A resource the command went on to remove (a deregistration's namespace)
# holds no outcome to contradict.
if not got.get("ok"):
    sys.exit(0)
held = got.get("value", {})
# Only a write that records an outcome must have landed: a request's
# state and message, a queue item's state, the service's state. The
# agent's bookkeeping (times, the engine's pid, the verify option it keeps
# locally) reaches the BMC with the next synchronisation.
OUTCOMES = ("RequestStatus", "MessageID", "State", "ServiceState", "SelfUpdateStatus")
for k, v in want.items():
    if k not in OUTCOMES:
        continue
    if isinstance(v, (str, int, bool)) and held.get(k) != v:
        sys.exit(1)
PY
    fi
    ctl '{"cmd":"rest-clear-faults"}'
    check_after_fault "$road"
    report_row "$road $method $path #$nth $kind" "$faulted" "$why" "$out"
}

# Each road: a clean run lists its calls; then its rows (SET "ci": the
# first write's first occurrence, with the kind its place in the listing
# gives; "all": each write and every third read, with every kind).
# ROW_STEP=N ROW_OFFSET=K keep every N-th of those rows from the K-th (a
# spread over calls and kinds, for a share of the time or a shard).
# MATRIX_PART=members runs the clean runs and the member rows alone.
ROW_STEP=${ROW_STEP:-1}
ROW_OFFSET=${ROW_OFFSET:-0}
run_roads() {
    local road from reads step i g method path nth kinds kind pair
    for road in "$@"; do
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
        step=3
        i=0 g=0 pair=0
        while read -r method path nth; do
            i=$((i + 1))
            if [ "$method" = GET ]; then
                g=$((g + 1))
                [ $(((g - 1) % step)) = 0 ] || continue
            fi
            if [ "$SET" = ci ]; then
                [ "$method" != GET ] && [ "$nth" = 1 ] && [ "$CIROWS" -lt 1 ] || continue
                CIROWS=$((CIROWS + 1))
                # shellcheck disable=SC2086
                set -- $KINDS_ALL
                shift $((i % 9))
                kinds=$1
            else
                kinds=$KINDS_ALL
            fi
            [ "${MATRIX_PART:-all}" != members ] || continue
            for kind in $kinds; do
                pair=$((pair + 1))
                [ $(((pair - 1) % ROW_STEP)) = "$ROW_OFFSET" ] || continue
                # ROW_ONLY="METHOD PATH NTH KIND": that row alone.
                [ -z "${ROW_ONLY:-}" ] || [ "$ROW_ONLY" = "$method $path $nth $kind" ] || continue
                row "$road" "$method" "$path" "$nth" "$kind" </dev/null
            done
        done <"$WORK/numbered.$road"
        echo "road $road: $reads reads listed, rows so far $ROWS, failed $FAILED, unused $UNUSED, $(($(date +%s) - START)) s"
    done
}

# ---- the member matrix: each member of each resource a road reads, of
# another type on every read, costs that member only: the status still
# runs as it did clean; another road holds to the truth check and its next
# command completes; a member of the agent's namespaces is named in an
# ERROR. MEMBER_STEP=N: every N-th member of the resources of a road other
# than the status (its rows run two commands each). MEMBER_PATHS: a
# regular expression the resources' paths match (default all). ROW_STEP
# and ROW_OFFSET shard these rows as they do the others.
MEMBER_STEP=${MEMBER_STEP:-1}
MEMBERS_SEEN=0
member_row() {
    local road=$1 path=$2 member=$3 why=""
    prepare "$road"
    # shellcheck disable=SC2046
    python3 "$TRUTH" snapshot "$WORK/snap" $(truth_args) >/dev/null 2>&1
    ctl '{"cmd":"rest-fault","kind":"member-type","method":"GET","path":"'"$path"'","member":"'"$member"'","count":-1}'
    run_command "$road"
    local faulted=$STATUS out
    out=$(faulted_output)
    ctl '{"cmd":"rest-clear-faults"}'
    [[ $out == *"answer unusable"* ]] && why="$why; the whole resource refused"
    local named=""
    [ "${path%/}" = "$P" ] && named=" PollingIntervalInMinutes StagingDirectory Mode OperationRequestor "
    [ "${path%/}" = "$P/Settings" ] && named=" UriBaseline AdditionalBaseline RequestStatus OperationMode RebootOptions "
    if [[ $named == *" $member "* ]]; then
        newlog | grep -q "ERROR.*Member $member of .* is " || why="$why; no ERROR naming the member"
    fi
    # The namespaces can be put back from the local copy (as the agent
    # does when the BMC lost them): a mistyped value was not kept there.
    if [ "${path%/}" = "$P" ] || [ "${path%/}" = "$P/Settings" ]; then
        OUTR=$(namespaces_force 2>&1) ||
            why="$why; the namespaces cannot be put back: $(echo "$OUTR" | head -1)"
    fi
    if [ "$road" = status ]; then
        [ "$faulted" = "${CLEAN[status]}" ] || why="$why; exit $faulted (clean ${CLEAN[status]})"
    else
        check_after_fault "$road"
    fi
    report_row "member $road $path $member" "$faulted" "$why" "$out"
}
# The member rows of the roads given (each run clean by run_roads first):
# every member of every resource the road's clean run read, as the road's
# preparation leaves it (a walk's items exist only after it).
run_members() {
    local road path members m
    for road in "$@"; do
        [ -n "${CLEAN[$road]:-}" ] || continue
        prepare "$road"
        for path in $(awk '$1 == "GET" {print $2}' "$WORK/listing.$road" | grep -v '/Sessions/' | sort -u); do
            [[ $path =~ ${MEMBER_PATHS:-.} ]] || continue
            members=$(get "$path" 2>/dev/null | python3 -c '
import json, sys
try:
    v = json.load(sys.stdin)["value"]
except Exception:
    sys.exit(0)
print(" ".join(k for k in v if not k.startswith("@") and " " not in k))' 2>/dev/null)
            for m in $members; do
                MEMBERS_SEEN=$((MEMBERS_SEEN + 1))
                [ "$road" = status ] || [ $(((MEMBERS_SEEN - 1) % MEMBER_STEP)) = 0 ] || continue
                [ $(((MEMBERS_SEEN - 1) % ROW_STEP)) = "$ROW_OFFSET" ] || continue
                [ -z "${ROW_ONLY:-}" ] || [ "$ROW_ONLY" = "member $path $m" ] || continue
                member_row "$road" "$path" "$m" </dev/null
            done
        done
        echo "road $road members: rows so far $ROWS, failed $FAILED, $(($(date +%s) - START)) s"
    done
}

finish() {
    echo "matrix: $ROWS rows, $FAILED failed, $UNUSED unused, $(($(date +%s) - START)) s"
    [ "$FAILED" = 0 ] || fail "$FAILED of $ROWS rows failed"
    rm -rf "$WORK"
    echo SCRIPT-TEST-PASSED
}
