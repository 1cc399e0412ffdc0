#!/bin/bash
# The BMC fault matrix's stage and engine-deploy roads, inside sim/sandbox
# --bmc-https-ca --vmedia --os rhel8 --pci DIR --smbios FILE (an Mk9
# server) --record DIR --uptime DIR/uptime: a "Pending" request whose
# bundle comes through the emulator's virtual media (the fake engine's dry
# run finds one package needed, its deploy run installs it and asks for a
# restart).
#   stage   kiv -stage from "Pending"
#   deploy  kiv -deploy from "Staged" (a clean stage first)
# Each write and every third read of the road's clean run, with every
# fault kind, and each member of the resources it reads of another type,
# held to the checks of bmcfaultmatrix_rows.sh.
# Arguments: BUILD SOURCE SET [ROAD...] (SET "ci" or "all").
set -u
B=$1
S=$2
SET=${3:-all}
shift 3
ROADS=${*:-"stage deploy"}
KIV=/opt/kiv/bin/kiv
ST=/var/tmp/kiv/stagingdirectory
W=/var/tmp/bmcfaultmatrix
URI=https://depot.example.com/bundles/fault.iso
USER_NAME=faultuser
PASSWORD=Fm-Pw-3071-not-in-logs
NS=/rest/v1/systems/1/vrkiv
P=$NS
WORK=$(mktemp -d)
export KIV_BUILD_DIR=$B
fail() {
    echo "FAIL: $*"
    cat /var/tmp/kiv/kiv_*.log 2>/dev/null | sed 's/^.* :: \[/[/' | grep -v '^$' | tail -n 60
    exit 1
}
rest() { KIV_REST_PASSWORD=$PASSWORD "$B/bin/kiv-rest" --user $USER_NAME --legacy "$@"; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
get() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$1"'"}'; }
mark() { LOGMARK=$(cat /var/tmp/kiv/kiv_*.log 2>/dev/null | wc -c); }
newlog() { cat /var/tmp/kiv/kiv_*.log 2>/dev/null | tail -c +$((LOGMARK + 1)); }
request() {
    get "$NS/Settings" | python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d); print(d.get("RequestStatus"), d.get("MessageID"))'
}

ctl "{\"cmd\":\"https-user\",\"user\":\"$USER_NAME\",\"password\":\"$PASSWORD\"}"
ctl '{"cmd":"facts","generation":7,"security_state":3}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device","vendor":"VRN","model":"Virtual DVD-ROM"}'
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# Short REST deadlines on the real clock (as the other roads' script).
printf '[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=500000\nhttp_io_ms=800000\nrest_read_ms=5000\nrest_write_ms=8000\n' \
    >>/opt/kiv/vital/kiv.conf
mkdir -m 0700 -p /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -p /var/log/rux $W/conf
echo "a=1" >$W/conf/settings.ini
"$S/sim/fixtures/make-bundle" --engine "$B/testset/engine742" --bp bp100.xml:1.2.3:4 \
    --registry --remaining --package "$B/testset/listed/listed-unsigned-1.0.noarch.rpm" \
    --conf listed-unsigned-1.0.noarch=$W/conf --component listed-unsigned-1.0.noarch.rpm \
    $W/fault.iso >/dev/null || fail "bundle"
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URI\",\"file\":\"$W/fault.iso\"}"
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
           "stage": {"exit": 0, "report": report(True)},
           "deploy": {"exit": 1, "install_details": details},
           "verify": {"exit": 0, "report": report(False)}},
          open("/run/kiv-sim/fakerux.json", "w"))
PY
rest state provider force >/dev/null || fail "provider"
rest state set VRKIV OperationRequestor string "OS Administrator" | grep -qx 'result: 0' ||
    fail "requestor"
rest state set Settings RebootOptions object '{"Action":"Always","RebootMessage":"fault row"}' |
    grep -qx 'result: 0' || fail "reboot options"

prepare() {
    ctl '{"cmd":"rest-clear-faults"}'
    local kv
    for kv in "Settings RequestStatus string Pending" "Settings OperationMode string Online" \
        "Settings UriBaseline string $URI" "Settings UpdateSubOperationAllowed string Ignore" \
        "Settings StageRetryCount int 0" "Settings StageRetryDelay int 1" \
        "Settings DirectDeploy bool false" "Settings SaveLogs bool false" \
        "Settings WaitTimeInSeconds int 0" "VRKIV Mode string ondemand" \
        "VRKIV StagingDirectory string $ST" "VRKIV Verify string noAutoVerify"; do
        # shellcheck disable=SC2086
        rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
    done
    case $1 in
    deploy)
        local out
        out=$($KIV -stage oxausername=$USER_NAME oxapassword=$PASSWORD </dev/null 2>&1) ||
            fail "deploy: the stage before it: $out"
        [ "$(request)" = "Staged Success" ] || fail "deploy: the stage left $(request)"
        ;;
    esac
}
command_of() {
    case $1 in
    stage) echo "-stage oxausername=$USER_NAME oxapassword=$PASSWORD" ;;
    deploy) echo "-deploy oxausername=$USER_NAME oxapassword=$PASSWORD" ;;
    esac
}
namespaces_force() { rest state provider force; }
truth_args() { echo "--bmcctl $B/bin/kiv-bmcctl --ns $NS --staging $ST"; }
# A deploy that a fault ended is repeated from a fresh stage (a restart
# handed over cannot be taken back); a stage from the request re-armed, as
# a manager does after a "StageFailed".
next_of() { prepare "$1"; }

. "$(dirname "$0")/bmcfaultmatrix_rows.sh"
# shellcheck disable=SC2086
run_roads $ROADS
# shellcheck disable=SC2086
[ "$SET" = all ] && run_members ${MEMBER_ROADS:-$ROADS}
finish
