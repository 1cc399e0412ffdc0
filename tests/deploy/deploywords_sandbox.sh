#!/bin/sh
# kiv-updatetool's "deploy run" inside sim/sandbox --bmc-https-ca --pci DIR
# --smbios FILE --record DIR --uptime FILE: a staged request deployed by
# the fake engine through the factory's DEPLOY graph ("InstalledPendingReboot"),
# then DEPLOYREBOOT, which only restarts (the recording "/sbin/shutdown").
# Also the demo's deploy step: it prints the request state after each run.
set -u
B=$1
SRC=$2
S=/var/tmp/kiv/stagingdirectory
fail() { echo "FAIL: $*"; exit 1; }
rest() { KIV_REST_PASSWORD=Dp-Pw-5700 "$B/bin/kiv-rest" --user dpuser "$@"; }
tool() { KIV_REST_PASSWORD=Dp-Pw-5700 KIV_REST_USER=dpuser "$B/bin/kiv-updatetool" deploy "$@"; }
bmc() { "$B/bin/kiv-bmcctl" "$1"; }
request() {
    bmc '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv/Settings"}' |
        python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d); print(d.get("RequestStatus"), d.get("MessageID"))'
}
bmc '{"cmd":"https-user","user":"dpuser","password":"Dp-Pw-5700"}' >/dev/null || fail "control"
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s.
printf '[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' >>/opt/kiv/vital/kiv.conf

mkdir -m 0700 -p /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -p /var/log/rux
"$SRC/sim/engine/make-engine-dir.sh" --fake "$B/bin/kiv-fakerux" "$S" >/dev/null || fail "engine"
echo "package" >"$S/nic-5.1.rpm"
rest --engine "$S" engine record | grep -qx 'result: 0' || fail "engine record"
# What the staging directory holds is what a stage verified.
rest --engine "$S" engine staged-record "$S" | grep -qx 'result: 0' || fail "staged record"
rest state provider force >/dev/null || fail "provider"
for kv in "Settings RequestStatus string Staged" "Settings UpdateSubOperationAllowed string Ignore" \
    "Settings DirectDeploy bool true" "Settings SaveLogs bool false" \
    "Settings WaitTimeInSeconds int 0" "VRKIV Mode string ondemand" \
    "VRKIV StagingDirectory string $S" "VRKIV OperationRequestor string OS-Administrator"; do
    # shellcheck disable=SC2086
    rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
done
rest state set Settings RebootOptions object '{"Action":"Always","RebootMessage":"deploy demo"}' |
    grep -qx 'result: 0' || fail "reboot options"
python3 - <<'PY' || fail "scenario"
import json
d = "<Component><ComponentName>nic-5.1.rpm</ComponentName><InstalledVersion>5.1</InstalledVersion><PreviousVersion>5.0</PreviousVersion><IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component>"
details = "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1</NodeReturnCode><ComponentResults>" + d + "</ComponentResults></InstallDetails>"
json.dump({"deploy": {"exit": 1, "install_details": details}}, open("/run/kiv-sim/fakerux.json", "w"))
PY

# /proc/uptime moves with the clock: the boot time stays where it was.
printf '1000.99 20.00\n' >"$KIV_SIM_RECORD/uptime" || fail "uptime"
t0=$(date +%s)
# The record directory outlives a run: count from here.
shutdowns() { grep -c '^shutdown' "$KIV_SIM_RECORD/stubs.log"; }
before=$(shutdowns)
echo "--- request before: $(request)"
echo "--- kiv-updatetool deploy run"
out=$(tool run) || fail "deploy run: $out"
echo "$out" | grep -x 'result: 34' || fail "deploy run result: $out"
state=$(request)
echo "--- request after deploy: $state"
[ "${state% *}" = "InstalledPendingReboot" ] || fail "after deploy: $state"
grep -q '"operation":"deploy"' /run/kiv-sim/fakerux.log || fail "no engine deploy run"
[ "$(shutdowns)" = "$before" ] || fail "DEPLOY restarted"

printf '%s.99 20.00\n' $((1000 + $(date +%s) - t0)) >"$KIV_SIM_RECORD/uptime"
echo "--- kiv-updatetool deploy run --reboot"
runs=$(grep -c '"operation":"deploy"' /run/kiv-sim/fakerux.log)
out=$(tool run --reboot) || fail "deploy run --reboot: $out"
echo "$out" | grep -x 'result: 34' || fail "deploy run --reboot result: $out"
echo "--- the shutdown stub's record:"
grep '^shutdown' "$KIV_SIM_RECORD/stubs.log" | tail -n 1
[ "$(shutdowns)" = $((before + 1)) ] || fail "no restart recorded"
grep '^shutdown' "$KIV_SIM_RECORD/stubs.log" | tail -n 1 | grep -q "	-r	--	now" || fail "not a restart"
[ "$(grep -c '"operation":"deploy"' /run/kiv-sim/fakerux.log)" = "$runs" ] ||
    fail "DEPLOYREBOOT ran the engine again"
echo "--- request after deploy reboot: $(request)"
echo "SCRIPT-TEST-PASSED"
