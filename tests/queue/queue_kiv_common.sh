# The common start of the queue scripts that drive the real
# "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca --os rhel8 --record
# DIR --uptime DIR/uptime: sourced with the build and source directories as
# the script's arguments. It defines the helpers (fail, ctl, get, rest,
# member, states, shutdowns, mark, newlog, run, item, boot_at), stores the
# agent's credentials and the queued-update settings of an administrator's
# on-demand request.
set -u
B=$1
S=$2
KIV=/opt/kiv/bin/kiv
REC=$KIV_SIM_RECORD
STUBS=$REC/stubs.log
Q=/redfish/v1/UpdateService/UpdateTaskQueue
R=/redfish/v1/UpdateService/ComponentRepository
P=/redfish/v1/systems/1/vrkiv
PW=Qk-Pw-4646-secret
WORK=$(mktemp -d)
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 80
    echo "--- the service's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kivservice_1.log 2>/dev/null | grep -v '^$' | tail -n 40
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
get() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$1"'"}'; }
export KIV_REST_USER=quser KIV_REST_PASSWORD=$PW
rest() { OUTR=$(/opt/kiv/bin/kiv-rest --user quser "$@" 2>&1) || fail "kiv-rest $*: $OUTR"; }
unset BRAMBLE MINISOBRAMBLE

# A member of an emulator resource, by a dotted path ("Result.MessageId").
member() {
    get "$1" 2>/dev/null | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
for k in sys.argv[1].split("."):
    v = v.get(k, "") if isinstance(v, dict) else ""
print(v)' "$2" 2>/dev/null
}
states() { for n in "$@"; do printf '%s ' "$(member "$Q/$n" State)"; done; }
# The shutdown stub's calls since the mark, one per line.
shutdowns() { tail -c +$((MARK + 1)) "$STUBS" 2>/dev/null | grep '^shutdown' | cut -f2- | tr '\t' '|'; }
mark() { MARK=$(stat -c %s "$STUBS" 2>/dev/null || echo 0); LOGMARK=$(wc -c </var/tmp/kiv/kiv_1.log 2>/dev/null || echo 0); }
newlog() { tail -c +$((LOGMARK + 1)) /var/tmp/kiv/kiv_1.log; }
run() {
    mark
    OUT=$($KIV "$@" </dev/null 2>&1)
    STATUS=$?
    echo "--- kiv $* -> $STATUS"
    echo "$OUT"
    echo "items: $(states 1 2 3 4 5)"
    echo "MessageID: $(member "$P/Settings" MessageID)"
    echo "restarts asked: $(shutdowns | wc -l)"
}
item() { ctl '{"cmd":"resource-put","path":"'"$Q/$1"'","value":'"$2"'}'; }
boot_at() { printf '%s.00 100.00\n' $(($(date +%s) - $1)) >"$REC/uptime"; }

ctl '{"cmd":"https-user","user":"quser","password":"'$PW'"}'
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
boot_at 3600
rest state provider force
rest state set Settings EnableOxaQueuedUpdates bool true
rest state set VRKIV StagingDirectory string /var/tmp/stage
rest state set VRKIV OperationRequestor string "OS Administrator"
rest state set VRKIV Mode string OnDemand
rest state set VRKIV LastBootUptime string None
rest state set Settings RequestStatus string Staged
rest state set Settings RebootOptions object \
    '{"Action":"IfNeeded","RebootMessage":"queued update","DelaySeconds":60}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":{"State":"Idle","InstallState":"Uninitialized","ApplianceUri":""}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
$KIV -set oxausername=quser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"
