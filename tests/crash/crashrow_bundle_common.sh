#!/bin/bash
# The bundle roads' common state for the crash rows (stage, deploy, the
# staging directory's move), sourced inside sim/sandbox --bmc-https-ca
# --vmedia --os rhel8 --pci DIR --smbios FILE --record DIR: a "Pending"
# request whose baseline is a bundle through the emulator's virtual media,
# the fake engine's dry run finding one package needed, its deploy run
# installing it and asking for a restart.
# Arguments: the build directory, the source directory, list or POINT.
set -u
B=$1
SRC=$2
POINT=$3
KIV=/opt/kiv/bin/kiv
S=/var/tmp/kiv/stagingdirectory
W=/var/tmp/crashrow
URI=https://depot.example.com/bundles/crash.iso
USER_NAME=crashuser
PASSWORD=Cr-Pw-8142-not-in-logs
NS=/rest/v1/systems/1/vrkiv
fail() {
    echo "FAIL: $*"
    cat /var/tmp/kiv/kiv_*.log 2>/dev/null | sed 's/^.* :: \[/[/' | grep -v '^$' | tail -n 60
    exit 1
}
rest() { KIV_REST_PASSWORD=$PASSWORD "$B/bin/kiv-rest" --user $USER_NAME --legacy "$@"; }
bmc() { "$B/bin/kiv-bmcctl" "$1"; }
ctl() { bmc "$1" >/dev/null || fail "control: $1"; }
request() {
    bmc "{\"cmd\":\"resource-get\",\"path\":\"$NS/Settings\"}" |
        python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d); print(d.get("RequestStatus"), d.get("MessageID"))'
}
kiv() {
    out=$($KIV "$@" oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1)
    status=$?
    echo "--- kiv $* -> $status"
    echo "$out" | tail -n 6
}
truth() { "$SRC/sim/truthcheck/truthcheck" "$@" --bmcctl "$B/bin/kiv-bmcctl" --ns $NS --staging $S; }

ctl "{\"cmd\":\"https-user\",\"user\":\"$USER_NAME\",\"password\":\"$PASSWORD\"}"
ctl '{"cmd":"facts","generation":7,"security_state":3}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device","vendor":"VRN","model":"Virtual DVD-ROM"}'
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
printf '[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' \
    >>/opt/kiv/vital/kiv.conf
mkdir -m 0700 -p /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -p /var/log/rux $W/conf
echo "a=1" >$W/conf/settings.ini
"$SRC/sim/fixtures/make-bundle" --engine "$B/testset/engine742" --bp bp100.xml:1.2.3:4 \
    --registry --remaining --package "$B/testset/listed/listed-unsigned-1.0.noarch.rpm" \
    --conf listed-unsigned-1.0.noarch=$W/conf --component listed-unsigned-1.0.noarch.rpm \
    $W/crash.iso >/dev/null || fail "bundle"
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URI\",\"file\":\"$W/crash.iso\"}"
# The dry run finds the package needed; the deploy run installs it, asks
# for a restart and leaves a tool of its own running in its group until
# the group ends (the child's pid file).
python3 - <<'PY' || fail "scenario"
import json
n = "listed-unsigned-1.0.noarch.rpm"
def report(needed):
    xml = '<?xml version="1.0" encoding="UTF-8"?>\n<combinedreport><updatetobeappliedreport><system>'
    if needed:
        xml += ("<needs_install><component><filename>%s</filename><name>N %s</name><version>1.0"
                "</version></component></needs_install>" % (n, n))
    xml += ("<has_failed_dependencies>false</has_failed_dependencies><has_omitted_components>false"
            "</has_omitted_components></system></updatetobeappliedreport><inventoryreport>"
            "<component><filename>%s</filename><typeofcomponent>Firmware</typeofcomponent>"
            "</component></inventoryreport></combinedreport>" % n)
    return xml
details = ("<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1"
           "</NodeReturnCode><ComponentResults><Component><ComponentName>%s</ComponentName>"
           "<InstalledVersion>1.0</InstalledVersion><PreviousVersion>0.9</PreviousVersion>"
           "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired"
           "</ComponentReturnCode></Component></ComponentResults></InstallDetails>" % n)
json.dump({"version": "7.4.2",
           "stage": {"exit": 0, "report": report(True), "child_pid_file": "/run/kiv-sim/stage-child.pid"},
           "deploy": {"exit": 1, "install_details": details},
           "verify": {"exit": 0, "report": report(False)}},
          open("/run/kiv-sim/fakerux.json", "w"))
PY
rest state provider force >/dev/null || fail "provider"
for kv in "Settings RequestStatus string Pending" "Settings OperationMode string Online" \
    "Settings UriBaseline string $URI" "Settings UpdateSubOperationAllowed string Ignore" \
    "Settings StageRetryCount int 0" "Settings StageRetryDelay int 1" \
    "Settings DirectDeploy bool false" "Settings SaveLogs bool false" \
    "Settings WaitTimeInSeconds int 0" "VRKIV Mode string ondemand" \
    "VRKIV StagingDirectory string $S" "VRKIV Verify string noAutoVerify"; do
    # shellcheck disable=SC2086
    rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
done
rest state set VRKIV OperationRequestor string "OS Administrator" | grep -qx 'result: 0' ||
    fail "requestor"
rest state set Settings RebootOptions object '{"Action":"Always","RebootMessage":"crash row"}' |
    grep -qx 'result: 0' || fail "reboot options"
printf '1000.99 20.00\n' >"$KIV_SIM_RECORD/uptime" || fail "uptime"

# The dry run's own tool ends with its run (it holds the staging directory).
stage_child_gone() {
    [ -s /run/kiv-sim/stage-child.pid ] || return 0
    local child
    child=$(cat /run/kiv-sim/stage-child.pid)
    for _ in $(seq 1 50); do [ -e /proc/$child ] || break; sleep 0.1; done
    [ -e /proc/$child ] && [ "$(cut -d' ' -f3 /proc/$child/stat)" != Z ] && return 1
    return 0
}
# The request staged and deployed (the engine's deploy run asked for a
# restart): "InstalledPendingReboot".
deployed() {
    kiv -stage
    [ "$(request)" = "Staged Success" ] || fail "stage: $(request)"
    stage_child_gone || fail "the dry run's child outlived its run"
    kiv -deploy
    case "$(request)" in InstalledPendingReboot*) ;; *) fail "deploy: $(request)" ;; esac
}
# The server restarts: a new boot id, the boot time moved on.
restart() {
    python3 -c 'import uuid; print(uuid.uuid4())' >"$KIV_SIM_RECORD/boot_id" || fail "boot id"
    printf '3.00 1.00\n' >"$KIV_SIM_RECORD/uptime"
}
shutdowns() { grep -c '^shutdown' "$KIV_SIM_RECORD/stubs.log" 2>/dev/null; }
# After the operator's next commands: the truth holds, and what the request
# claims staged deploys. $1 names the road for the failures.
staged_deploys() {
    truth check $W/truth.json --staged $COMPONENT || fail "the truth check failed at $POINT"
    [ "$(request)" = "Staged Success" ] || return 0
    kiv -deploy
    echo "--- request after the deploy: $(request)"
    truth check $W/truth.json || fail "the deploy after the $1 at $POINT"
    case "$(request)" in
    InstalledPendingReboot* | Deployed*) ;;
    *) fail "the staged request did not deploy after the $1 at $POINT: $(request)" ;;
    esac
}
