#!/bin/sh
# kiv-updatetool's stage copy words inside sim/sandbox --bmc-https-ca
# --pci DIR, from a made bundle mounted read-only through the mount
# wrapper (fuseiso): the engine copy with a hostile link and a setuid
# file, the pre-copy of a self discovery list and the package copy.
set -u
B=$1
SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
tool() { KIV_REST_PASSWORD=St-Pw-5000 KIV_REST_USER=stuser "$B/bin/kiv-updatetool" stage "$@"; }
"$B/bin/kiv-bmcctl" '{"cmd":"https-user","user":"stuser","password":"St-Pw-5000"}' >/dev/null ||
    fail "control"
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s.
printf '[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' >>/opt/kiv/vital/kiv.conf

T=$(mktemp -d)
E=$T/engine
mkdir -p "$E/x64"
for f in gatherlogs.sh vroncfg vrrux_bin_x64 libvroncfg64.so vrrux_drop_table_x64 \
    vrrux_migration_x64 vrrux_service_x64 vrrux_b42.txt; do
    echo "$f" >"$E/$f" && chmod 0644 "$E/$f"
    echo "$f" >"$E/x64/$f" && chmod 0644 "$E/x64/$f"
done
chmod 4755 "$E/x64/vroncfg"
ln -s /etc "$E/x64/evil"
mkdir -p "$T/conf" && echo cfg >"$T/conf/kiv_cfg.dat"
echo a >"$T/abc-1.0.rpm" && echo s >"$T/abc-1.0.x86_64.compsig" && echo x >"$T/xyz.nqexe"
"$SRC/sim/fixtures/make-bundle" --engine "$E" --engine8 --hash-lists --remaining \
    --package "$T/abc-1.0.rpm,$T/abc-1.0.x86_64.compsig" --package "$T/xyz.nqexe" \
    --conf "abc-1.0=$T/conf" --bp bp001.xml:1.0:1 "$T/b.iso" >/dev/null || fail "make-bundle"
mkdir -p /media/bundle && mount -o ro "$T/b.iso" /media/bundle || fail "mount"
P=/media/bundle/packages
[ -L "$P/x64/evil" ] || fail "the image lost its link"

S=$T/s
out=$(tool copy-engine "$P" "$S" 1) || fail "copy-engine: $out"
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "copy-engine result"
[ "$(stat -c %a "$S/x64/vroncfg")" = 755 ] || fail "setuid kept: $(stat -c %a "$S/x64/vroncfg")"
[ "$(stat -c %a "$S/gatherlogs.sh")" = 744 ] || fail "owner-execute: $(stat -c %a "$S/gatherlogs.sh")"
[ ! -e "$S/x64/evil" ] && [ ! -L "$S/x64/evil" ] || fail "the link was copied"
[ -f "$S/x64/rest/oxarest" ] && [ -f "$S/rux_linux64.hash" ] || fail "rest tool or hash lists"
[ ! -e "$S/x64/blifdriver" ] || fail "driver before the remaining copy"
out=$(tool copy-remaining "$P" "$S" 1) || fail "copy-remaining: $out"
echo "$out" | grep -qx 'result: 0' || fail "copy-remaining result"
[ -f "$S/x64/blifdriver/modules/blif.ko" ] && [ -f "$S/nupa_en.qm" ] || fail "remaining files"

W=$T/w
out=$(tool precopy "$P" "$W" 0 1 abc-1.0.rpm gone.rpm) || fail "precopy: $out"
echo "$out"
for want in 'result: 34' 'nothing: 0' 'needed: '; do
    echo "$out" | grep -qx "$want" || fail "precopy: $want"
done
[ "$(ls "$W" | tr '\n' ' ')" = "abc-1.0.rpm abc-1.0_conf bp001.xml " ] || fail "precopy left: $(ls "$W")"

Q=$T/q
mkdir "$Q"
out=$(tool packages "$Q" "$P" - 0 abc-1.0.rpm missing.rpm xyz.nqexe) && fail "packages passed: $out"
echo "$out"
echo "$out" | grep -qx 'result: 1' || fail "packages result"
[ "$(ls "$Q" | tr '\n' ' ')" = "abc-1.0.rpm abc-1.0.x86_64.compsig abc-1.0_conf bp001.xml " ] ||
    fail "packages left: $(ls "$Q")"
umount /media/bundle
rm -rf "$T"
echo "SCRIPT-TEST-PASSED"
