#!/bin/bash
# One row of the crash matrix's selfupdate road, inside sim/sandbox
# --bmc-https-ca --os rhel8 --record DIR --uptime DIR/uptime --boot-id
# DIR/boot_id with the agent's own packages installed at $PKGS (build 100,
# the next build 101 signed by known1, the host-libraries package): the
# agent installed from its rpm, then a walk of [ApplyUpdate of the agent's
# next build, ApplyUpdate qone] by kiv -deployreboot. The first process
# hands the agent's package to a detached rpm and ends; the package's
# scriptlets run the new agent's deploy-finish, which completes the walk.
#   list          the walk with the crash seam listing its points: the
#                 first process's, then ("finish/...") those of the agent
#                 programs the package's scriptlets run
#   POINT         the walk killed at POINT (KIND[:DETAIL]@N)
#   finish/POINT  the scriptlets' agent programs killed at POINT: the seam
#                 keeps its variables from children, so an rpm wrapper
#                 arms them for the package manager's run alone
# then what an operator does next: kiv -status, the walk again once the
# package manager is done; then the truth check.
# Arguments: the build directory, the source directory, list or POINT.
B=$1
SRC=$2
POINT=$3
PKGS=/usr/lib/kiv-crashrow
OLD=$PKGS/kiv-6.7.0-100.linux.x86_64.rpm
NEW=kiv-6.7.0-101.linux.x86_64.rpm
W=/var/tmp/crashrow
mkdir -p $W
die() { echo "FAIL: $*"; exit 1; }

# ---- the agent from its own package, as an operator installs it.
rm -rf /opt/kiv /var/tmp/kiv /usr/local/kiv
rpm -U $PKGS/host-libraries.rpm >/dev/null 2>&1 || die "host-libraries"
rpm -U $OLD >$W/install.out 2>&1 || { cat $W/install.out; die "installing $OLD"; }
[ "$(rpm -q --qf '%{VERSION}-%{RELEASE}' kiv)" = 6.7.0-100 ] || die "kiv is $(rpm -q kiv)"
cp "$SRC/sim/kiv.conf" /opt/kiv/vital/kiv.conf
cp "$B/bin/kiv-rest" /opt/kiv/bin/kiv-rest

# rpm through a wrapper: a finish row's point and the listing reach the
# agent programs of the package's scriptlets (and only those: the first
# process's own rpm queries start none).
REAL_RPM=$(command -v rpm)
# rpm acts by the name it runs under: the real one keeps it.
mkdir -p /usr/lib/kiv-crashrow-rpm && mv "$REAL_RPM" /usr/lib/kiv-crashrow-rpm/rpm || die "rpm wrapper"
cat >"$REAL_RPM" <<EOF
#!/bin/sh
[ -f $W/finish.list ] && KIV_CRASH_LIST=\$(cat $W/finish.list) && export KIV_CRASH_LIST
[ -f $W/finish.at ] && KIV_CRASH_AT=\$(cat $W/finish.at) && export KIV_CRASH_AT
exec /usr/lib/kiv-crashrow-rpm/rpm "\$@"
EOF
chmod 0755 "$REAL_RPM"

. "$SRC/tests/queue/queue_kiv_common.sh" "$B" "$SRC"
truth() {
    "$SRC/sim/truthcheck/truthcheck" "$@" --bmcctl "$B/bin/kiv-bmcctl" --ns $P \
        --package "$NEW=kiv-6.7.0-101" --package qone-1.0.0.rpm=qone
}
# The emulator reads the package itself: its hex would not fit a control line.
repo() { ctl '{"cmd":"repo-put","name":"'"$1"'","file":"'"$2"'"}'; }
"$SRC/sim/fixtures/make-packages" --testset "$B/testset" --out "$WORK" rpm qone 1.0.0 \
    --sign known1 --file qone-1.0.0.rpm >/dev/null || fail "make-packages qone"
cp "$WORK/qone-1.0.0.rpm" $W/qone-1.0.0.rpm
repo qone-1.0.0.rpm $W/qone-1.0.0.rpm
ctl '{"cmd":"resource-put","path":"'"$R/qone"'","value":{"Name":"Driver qone","Filename":"qone-1.0.0.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-Uvh --replacefiles --replacepkgs --oldpackage"}}'
repo $NEW $PKGS/$NEW
# The queue asks by three parts of the version: the BMC offers the next
# build as 6.7.1 (a build of this tree cannot be another version).
ctl '{"cmd":"resource-put","path":"'"$R/kivagent"'","value":{"Name":"Integrated Tidewell Tools","Filename":"'"$NEW"'","Version":"6.7.1","UpdatableBy":["RuntimeAgent"],"ExecutionParameters":""}}'
agent() { echo '{"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],"Component":"'"$R/$1"'"}'; }
item 1 "$(agent kivagent)"
item 2 "$(agent qone)"

# The package manager's run and the finish after it, until they end (the
# detached shell by its start: this row's own point may name its script).
settle() {
    local i
    for i in $(seq 1 1200); do
        pgrep -f '^/bin/sh [^ ]*/rpmselfupdate\.sh|kiv-crashrow-rpm/rpm|kivpackage|-deployfinish|/waitforupgrade' >/dev/null || return 0
        sleep 0.25
    done
    echo "(the package manager's run or its finish still runs)"
    pgrep -af '^/bin/sh [^ ]*/rpmselfupdate\.sh|kiv-crashrow-rpm/rpm|kivpackage|-deployfinish|/waitforupgrade'
}
summary() {
    echo "items: $(states 1 2); kiv $(rpm -q kiv 2>&1 | tr '\n' ' '); IsSelfUpdate $(member "$P" IsSelfUpdate) SelfUpdateStatus $(member "$P" SelfUpdateStatus)"
}
truth snapshot $W/truth.json || fail "snapshot"

case $POINT in
list)
    echo "$W/finish.points" >$W/finish.list
    out=$(KIV_CRASH_LIST=$W/points $KIV -deployreboot </dev/null 2>&1)
    echo "--- kiv -deployreboot -> $?"
    echo "$out"
    settle
    summary
    [ "$(states 1 2)" = "Complete Complete " ] || fail "the walk did not complete: $(states 1 2)"
    echo "POINTS-BEGIN"
    cat $W/points
    sed 's/^/finish\//' $W/finish.points 2>/dev/null
    echo "POINTS-END"
    echo SCRIPT-TEST-PASSED
    exit 0
    ;;
finish/*)
    echo "--- kiv -deployreboot, its package's scriptlets killed at ${POINT#finish/}"
    echo "$W/finish.points" >$W/finish.list
    echo "${POINT#finish/}" >$W/finish.at
    out=$(KIV_CRASH_LIST=$W/points $KIV -deployreboot </dev/null 2>&1)
    status=$?
    echo "$out" | tail -n 5
    settle
    grep -q '^killed' $W/finish.points 2>/dev/null || echo "(the point was not reached; exit $status)"
    ;;
*)
    echo "--- kiv -deployreboot killed at $POINT"
    out=$(KIV_CRASH_LIST=$W/points KIV_CRASH_AT="$POINT" $KIV -deployreboot </dev/null 2>&1)
    status=$?
    grep -q '^killed' $W/points 2>/dev/null || echo "(the point was not reached; exit $status)"
    ;;
esac
rm -f $W/finish.list $W/finish.at
echo "after the kill: $(summary)"
# The operator asks at once, then walks again once the package manager
# is done.
run -status
settle
for _ in 1 2 3; do
    case "$(states 1 2)" in *Pending* | *InProgress*) ;; *) break ;; esac
    run -deployreboot
    settle
done
summary
truth check $W/truth.json
result=$?
[ $result = 0 ] || fail "the truth check failed at $POINT"
echo SCRIPT-TEST-PASSED
