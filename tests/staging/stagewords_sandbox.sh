#!/bin/sh
# kiv-updatetool's stage words inside sim/sandbox --bmc-https-ca --pci DIR:
# the self discovery list of a made bundle database, the agent package
# reading, the agent choice and the staging clean-up.
set -u
B=$1
SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
tool() { KIV_REST_PASSWORD=St-Pw-4900 KIV_REST_USER=stuser "$B/bin/kiv-updatetool" stage "$@"; }
"$B/bin/kiv-bmcctl" '{"cmd":"https-user","user":"stuser","password":"St-Pw-4900"}' >/dev/null ||
    fail "control"

sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s.
printf '[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' >>/opt/kiv/vital/kiv.conf
T=$(mktemp -d)
"$SRC/sim/fixtures/make-bundle" --component "known.rpm=:sd:1" --component "gone.rpm=:sd:2" \
    --component "other.nqexe=pci:1" "$T/b.iso" >/dev/null || fail "make-bundle"
xorriso -osirrox on -indev "$T/b.iso" -extract /packages/db/BaselineDB.pdb "$T/db.pdb" \
    >/dev/null 2>&1 || fail "extract"
chmod u+w "$T/db.pdb"
mkdir "$T/p" && touch "$T/p/known.rpm" "$T/p/other.nqexe" "$T/p/new.rpm" "$T/p/readme.txt"

out=$(tool selfdiscovery "$T/db.pdb" "$T/p") || fail "selfdiscovery: $out"
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "selfdiscovery result"
echo "$out" | grep -qx 'list: known.rpm,new.rpm' || fail "selfdiscovery list"

echo "not a database" >"$T/bad.pdb"
out=$(tool selfdiscovery "$T/bad.pdb" "$T/p") && fail "a bad database passed: $out"
echo "$out" | grep -qx 'result: 1' || fail "bad database result"

out=$(tool agent KIV-6.8.0-2.linux.x86_64.rpm "$T") || fail "agent: $out"
echo "$out"
for want in 'agent: 1' 'newer: 1' 'version: 6.8.0-2' 'name: kiv-6.8.0-2.linux.x86_64.rpm'; do
    echo "$out" | grep -qx "$want" || fail "agent: $want"
done
out=$(tool agent kivtool.rpm "$T") || fail "agent: $out"
echo "$out" | grep -qx 'newer: 0' && echo "$out" | grep -qx 'version: ' || fail "kivtool"

S=$T/s
mkdir "$S" && touch "$S/abc-1.0.rpm" "$S/abc-1.0.x86_64.compsig" "$S/xyz.nqexe" \
    "$S/kiv-6.6.0-1.linux.x86_64.rpm" && mkdir "$S/abc-1.0_conf" "$S/xyz_conf"
out=$(tool select "$S" - abc-1.0.rpm install:kiv-6.6.0-1.linux.x86_64.rpm) || fail "select: $out"
echo "$out"
for want in 'result: 0' 'selfupdate: 0' 'own: 0' 'agent: kiv-6.6.0-1.linux.x86_64.rpm' \
    'list: abc-1.0.rpm'; do
    echo "$out" | grep -qx "$want" || fail "select: $want"
done
[ ! -e "$S/kiv-6.6.0-1.linux.x86_64.rpm" ] || fail "the older agent stayed"
out=$(tool select "$S" kiv-6.9.0-1.linux.x86_64.rpm abc-1.0.rpm) || fail "select newer: $out"
echo "$out" | grep -qx 'result: 1' && echo "$out" | grep -qx 'selfupdate: 1' || fail "newer kept"

out=$(tool delete-inapplicable "$S" abc-1.0.rpm) || fail "delete: $out"
echo "$out" | grep -qx 'result: 0' || fail "delete result"
[ "$(ls "$S" | tr '\n' ' ')" = "abc-1.0.rpm abc-1.0.x86_64.compsig abc-1.0_conf " ] ||
    fail "left: $(ls "$S")"
rm -rf "$T"
echo "SCRIPT-TEST-PASSED"
