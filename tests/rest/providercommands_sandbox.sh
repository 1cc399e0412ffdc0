#!/bin/sh
# kiv-rest's provider commands inside sim/sandbox --bmc-https-ca --pci DIR
# (virtual NIC, the Redfish form): a full registration in the order the
# BMC must see it with the shipped files sent byte for byte, a second
# registration from the start, the provider search and deregistration, a
# rollback, and no secret in the logs.
set -u
B=$1
PW=Prov-Pw-71c2-secret
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
rest() { KIV_REST_PASSWORD=$PW "$B/bin/kiv-rest" --user provuser "$@"; }
# The requests of registration, one "METHOD target encoding" a line.
sequence() {
    ctl '{"cmd":"https-requests"}' | python3 -c '
import json, re, sys
for r in json.load(sys.stdin)["requests"]:
    t = r["target"]
    if not re.search("(?i)providers|vrkiv|registrystore|schemastore", t):
        continue
    enc = [h[1] for h in r["headers"] if h[0].lower() == "content-encoding"]
    print(r["method"], t, enc[0] if enc else "-")'
}
# The digests the emulator computed of the compressed uploads.
uploads() {
    ctl '{"cmd":"uploads"}' | python3 -c '
import json, sys
for u in json.load(sys.stdin)["uploads"]:
    print(u["path"], u["compressedSha256"], u["status"])'
}

ctl '{"cmd":"https-user","user":"provuser","password":"'$PW'"}' >/dev/null
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}' >/dev/null
ctl '{"cmd":"uploads-reset"}' >/dev/null

# Whether the emulator holds a resource (no retried reads of the agent).
held() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"'"$1"'"}' >/dev/null 2>&1; }
held /redfish/v1/systems/1/vrkiv && fail "namespace before registration"

out=$(rest register) || fail "register: $out"
echo "$out" | grep -qx 'result: 0' || fail "register result: $out"
R=/redfish/v1
expected="POST $R/Providers/ -
GET $R/Providers/ -
PUT $R/systems/1/vrkiv/ -
GET $R/systems/1/vrkiv/ -
PUT $R/systems/1/vrkiv/Settings/ -
GET $R/systems/1/vrkiv/Settings/ -
PUT $R/systems/1/vrkiv/SystemInventory/ -
GET $R/systems/1/vrkiv/SystemInventory/ -
PUT $R/systems/1/vrkiv/tasksettings/ -
GET $R/systems/1/vrkiv/tasksettings/ -
PUT $R/registrystore/registries/en/kivreg.v6_7_0.kivreg/ gzip
PUT $R/registrystore/registries/jp/kivreg.v6_7_0.kivreg/ gzip
PUT $R/schemastore/jp/KIV.v6_7_0.json/ gzip
PUT $R/schemastore/en/KIV.v6_7_0.json/ gzip
PUT $R/schemastore/jp/KIVSettings.v6_7_0.json/ gzip
PUT $R/schemastore/en/KIVSettings.v6_7_0.json/ gzip
PUT $R/schemastore/jp/KIVTaskSettings.v6_7_0.json/ gzip
PUT $R/schemastore/en/KIVTaskSettings.v6_7_0.json/ gzip
PUT $R/schemastore/jp/KIVSystemInventory.v6_7_0.json/ gzip
PUT $R/schemastore/en/KIVSystemInventory.v6_7_0.json/ gzip"
got=$(sequence)
[ "$got" = "$expected" ] || fail "request sequence:
$got"

# Each upload is the shipped file, byte for byte, and was stored.
S=/opt/kiv/schemas
sha() { sha256sum "$S/$1" | cut -d' ' -f1; }
want="$R/registrystore/registries/en/kivreg.v6_7_0.kivreg/ $(sha KIVRegistryEN_Redfish_zipped.json.gz)
$R/registrystore/registries/jp/kivreg.v6_7_0.kivreg/ $(sha KIVRegistryJP_Redfish_zipped.json.gz)
$R/schemastore/jp/KIV.v6_7_0.json/ $(sha KIVSchema_Redfish_zipped.json.gz)
$R/schemastore/en/KIV.v6_7_0.json/ $(sha KIVSchema_Redfish_zipped.json.gz)
$R/schemastore/jp/KIVSettings.v6_7_0.json/ $(sha KIVSettingsSchema_Redfish_zipped.json.gz)
$R/schemastore/en/KIVSettings.v6_7_0.json/ $(sha KIVSettingsSchema_Redfish_zipped.json.gz)
$R/schemastore/jp/KIVTaskSettings.v6_7_0.json/ $(sha KIVTasksettings_Redfish_zipped.json.gz)
$R/schemastore/en/KIVTaskSettings.v6_7_0.json/ $(sha KIVTasksettings_Redfish_zipped.json.gz)
$R/schemastore/jp/KIVSystemInventory.v6_7_0.json/ $(sha KIVSystemInventorySchema_Redfish_zipped.json.gz)
$R/schemastore/en/KIVSystemInventory.v6_7_0.json/ $(sha KIVSystemInventorySchema_Redfish_zipped.json.gz)"
got=$(uploads | while read -r p d s; do
    [ "$s" -lt 300 ] || fail "upload $p answered $s"; echo "$p $d"; done)
[ "$got" = "$want" ] || fail "uploads:
$got"

rest ns exists | grep -qx 'exists: yes' || fail "namespace after registration"
rest ns read settings | grep -qx 'result: 0' || fail "settings after registration"
url=$(rest find-provider | sed -n 's/^provider: //p')
[ -n "$url" ] || fail "find-provider"

# A second call registers again from the start.
ctl '{"cmd":"https-reset"}' >/dev/null
ctl '{"cmd":"https-user","user":"provuser","password":"'$PW'"}' >/dev/null
rest register | grep -qx 'result: 0' || fail "second register"
[ "$(sequence | head -1)" = "POST $R/Providers/ -" ] || fail "second register starts with the POST"
[ "$(sequence | grep -c gzip)" = 10 ] || fail "second register uploads again"

# Deregistration removes every entry of the agent, one per call.
n=0
while url=$(rest find-provider | sed -n 's/^provider: //p'); [ -n "$url" ]; do
    n=$((n + 1)); [ $n -le 3 ] || fail "the entry $url stays"
    rest deregister | grep -qx 'result: 0' || fail "deregister"
done
held /redfish/v1/systems/1/vrkiv && fail "namespace after deregistration"
held /redfish/v1/systems/1/vrkiv/Settings && fail "settings after deregistration"
out=$(rest deregister)
echo "$out" | grep -qx 'result: 0' || fail "deregister without an entry: $out"

# Rollback: the settings refused three times; the entry is deleted again
# and the failed step's code is the result.
ctl '{"cmd":"https-fail","method":"PUT","path":"/redfish/v1/systems/1/vrkiv/Settings/","status":500,"count":3}' >/dev/null
out=$(rest register)
echo "$out" | grep -qx 'result: 18' || fail "rollback result: $out"
grep -rq 'Failed to PUT values to Kiv Settings page' /var/tmp/kiv || fail "rollback log line"
held /redfish/v1/systems/1/vrkiv && fail "namespace after rollback"
[ -z "$(rest find-provider | sed -n 's/^provider: //p')" ] || fail "entry after rollback"

if grep -rq "$PW" /var/tmp/kiv; then fail "password in /var/tmp/kiv"; fi
echo PASS
