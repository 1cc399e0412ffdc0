#!/bin/bash
# Prepares the stage benchmark inside sim/sandbox --bmc-https-ca --vmedia
# --os rhel8 --smbios (an Mk9 server's table, so the runner's update-mode
# decision takes the baseline road to the STAGE row): a bundle of 200
# packages (the test set's 100 listed ".nqexe" files and 100 rpms signed
# with a known key), the image behind the baseline URI, the fake engine
# naming every package as needed, the agent registered on the BMC's legacy
# namespaces with stored credentials, the appliance's server settings and
# the request's settings.
# Usage: stage_bench_setup.sh BIN SRC TESTSET WORK
set -eu
B=$1 SRC=$2 T=$3 W=$4
URI=https://depot.example.com/bench/b.iso
USER_NAME=root
PW=Bench-Stage-Pw-4410
ctl() { "$B/kiv-bmcctl" "$1" >/dev/null; }
# An Mk9 server's agent uses the BMC's legacy URIs.
rest() { KIV_REST_PASSWORD=$PW /opt/kiv/bin/kiv-rest --legacy --user $USER_NAME "$@" >/dev/null; }

# The agent's pauses divided by 100, short virtual-NIC probes; the
# network bounds stay 30 s and 300 s after the scaling.
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
printf '[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' \
    >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"facts","generation":6,"security_state":3,"firmware_major":7,"firmware_minor":10}'
ctl '{"cmd":"https-user","user":"'$USER_NAME'","password":"'$PW'"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
SERVER='{"State":"Idle","InstallState":"Uninitialized","OperationRequestor":"VRQuarry","ApplianceUri":""}'
ctl '{"cmd":"resource-put","path":"/rest/v1/systems/1/vrserversettings","value":'"$SERVER"'}'
ctl '{"cmd":"resource-put","path":"/rest/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":'"$SERVER"'}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device","vendor":"VRN","model":"Virtual DVD-ROM"}'

rm -rf "$W" && mkdir -p "$W/pkgs" "$W/mnt"
cp "$T"/bench/*.nqexe "$W/pkgs/"
# Four at a time: each run signs with a private copy of the key ring.
seq -w 1 100 | xargs -P 4 -I{} "$SRC/sim/fixtures/make-packages" --testset "$T" \
    --out "$W/pkgs" --sign known1 rpm "bench-rpm-{}" 1.0 >/dev/null
[ "$(ls "$W"/pkgs/*.rpm | wc -l)" = 100 ]
# The bundle database describes every package, none of them found by
# self-discovery: the dry run reads the bundle and the stage copies what
# it finds needed, each package once.
args=()
for f in "$W"/pkgs/*; do args+=(--package "$f" --component "${f##*/}"); done
"$SRC/sim/fixtures/make-bundle" --engine "$T/engine742" --bp bp200.xml:1.0.0:1 --registry \
    --remaining "${args[@]}" "$W/b.iso" >/dev/null
ctl '{"cmd":"vmedia-image","url":"'$URI'","file":"'"$W/b.iso"'"}'
(cd "$W/pkgs" && ls -1) >"$W/names.txt"
python3 - "$W/names.txt" <<'PY'
import json, sys
names = open(sys.argv[1]).read().split()
comp = "".join("<component><filename>%s</filename><name>N %s</name><version>1.0</version></component>" % (n, n) for n in names)
inv = "".join("<component><filename>%s</filename><typeofcomponent>Firmware</typeofcomponent></component>" % n for n in names)
report = ('<?xml version="1.0" encoding="UTF-8"?>\n<combinedreport><updatetobeappliedreport><system>'
          "<needs_install>" + comp + "</needs_install><has_failed_dependencies>false</has_failed_dependencies>"
          "<has_omitted_components>false</has_omitted_components></system></updatetobeappliedreport>"
          "<inventoryreport>" + inv + "</inventoryreport></combinedreport>")
json.dump({"version": "7.4.2", "stage": {"exit": 0, "report": report}}, open("/run/kiv-sim/fakerux.json", "w"))
PY

# The baseline's rpm database knows the signing key, as the agent's
# verification does.
rpm --import "$T"/data/*.pub
# The engine's list and the packages' digests for sha512sum -c.
cp "$T/data/rux742.sha512" "$W/engine.sha512"
grep -F -f "$W/names.txt" "$T/data/zpkUnsignedComponents.sha512" >"$W/packages.sha512" || true

cp "$B/kiv-rest" /opt/kiv/bin/
mkdir -p -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -p /var/log/rux
rest state provider force
rest credentials save
for kv in "VRKIV Mode string ondemand" "VRKIV StagingDirectory string /var/tmp/kiv/stagingdirectory" \
    "Settings OperationMode string Online" \
    "Settings UriBaseline string $URI" "Settings UpdateSubOperationAllowed string Ignore" \
    "Settings StageRetryCount int 0" "Settings StageRetryDelay int 1" \
    "Settings DirectDeploy bool false" "Settings SaveLogs bool false" \
    "Settings RequestStatus string Pending"; do
    # shellcheck disable=SC2086
    rest state set $kv
done
rest state set VRKIV OperationRequestor string "OS Administrator"
