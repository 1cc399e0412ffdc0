#!/bin/bash
# The configuration import inside sim/sandbox --bmc --vmedia --pci DIR (a
# type-6 BMC on the local channel), as a new user would take it: the real
# kiv exports and imports an edited copy; kiv-updatetool imports the export
# again; kiv sets a mode, imports the export and exports it unchanged;
# kiv-updatetool refuses a bad file; then kiv-updatetool import-zpk during an
# installing self-update takes "kiv_cfg.dat" from the baseline image.
set -u
B=$1
SRC=$2
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_*.log 2>/dev/null | grep -v '^$' | tail -n 60
    echo "--- kiv-updatetool's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv-updatetool_*.log 2>/dev/null | grep -v '^$' | tail -n 80
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
KIV=/opt/kiv/bin/kiv
W=/tmp/e
mkdir -p $W
unset BRAMBLE MINISOBRAMBLE
# The host boots systemd: the service manager takes the unit's road.
mkdir -p /run/systemd/system
# The agent's pauses (the mounter's wait, REST retries) divided by 100.
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short. The document lock's
# wait stays 36 s: the service this script starts holds a document while it
# writes, which on a loaded machine outlasts the scaled 600 ms.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\ndocument_lock_ms=3600000\n" \
    >>/opt/kiv/vital/kiv.conf

ctl '{"cmd":"facts","generation":6,"security_state":3}'
printf 'Module                  Size  Used by\nvroxa                  45056  0\n' >/usr/lib/kiv-sim/lsmod
"$B/bin/kiv-rest" register | grep -qx 'result: 0' || fail "provider registration"

agent() { "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv"}'; }

$KIV -exportconfig $W/c.dat >/dev/null || fail "export"
grep -qx 'autostage' $W/c.dat || fail "the export does not hold the shipped mode: $(cat $W/c.dat)"
# The same file with another mode and interval.
sed -e 's/^autostage$/ondemand/' -e '/^\[<POLLINGINTERVALINMINUTES>\]$/{n;s/.*/90/}' \
    $W/c.dat >$W/m.dat
out=$($KIV -importconfig $W/m.dat)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "import exit status $status"
echo "$out" | grep -qx 'Configuration settings imported successfully and will take effect during stage/deploy operation' ||
    fail "no success line"
agent | grep -q '"Mode":"ondemand"' || fail "mode not in the BMC: $(agent)"
agent | grep -q '"PollingIntervalInMinutes":90' || fail "interval not in the BMC"
grep -q '"Mode": *"ondemand"' /opt/kiv/6_7_0_0/CKIVData.json || fail "mode not in the document"

# The first file back through the test-bed driver: the shipped values again.
out=$("$B/bin/kiv-updatetool" import $W/c.dat)
echo "$out" | grep -qx 'result: 0' || fail "import of the export: $out"
agent | grep -q '"Mode":"autostage"' || fail "mode not restored: $(agent)"
agent | grep -q '"PollingIntervalInMinutes":5' || fail "interval not restored"

# As a new user would: a mode set with kiv, then the export imported back
# with kiv, and a second export equal to the first.
$KIV -set mode=ondemand >/dev/null || fail "kiv -set mode=ondemand"
agent | grep -q '"Mode":"ondemand"' || fail "kiv -set did not reach the BMC: $(agent)"
out=$($KIV -importconfig $W/c.dat)
status=$?
[ "$status" = 0 ] || fail "import after kiv -set: exit status $status: $out"
echo "$out" | grep -qx 'Configuration settings imported successfully and will take effect during stage/deploy operation' ||
    fail "no success line after kiv -set: $out"
$KIV -exportconfig $W/d.dat >/dev/null || fail "second export"
cmp -s $W/c.dat $W/d.dat || fail "the second export differs: $(diff $W/c.dat $W/d.dat)"

# A file the reader refuses: nothing applied.
printf '[<MODE>]\nautodeploy\n[<POLLINGINTERVALINMINUTES>]\n1\n' >$W/bad.dat
out=$("$B/bin/kiv-updatetool" import $W/bad.dat)
echo "$out" | grep -qx 'result: 1' || fail "a bad file was imported: $out"
echo "$out" | grep -q "Error while reading config file $W/bad.dat" || fail "no reader error: $out"
agent | grep -q '"Mode":"autostage"' || fail "the refused import changed the mode"

# The import of the shipped file registered and started the service, which in
# automatic mode acts on the baseline set below (a stage makes the request
# "Pending"): it is taken down first, so the state set here is what the
# bundle import sees.
$KIV -set mode=ondemand >/dev/null || fail "kiv -set mode=ondemand before the bundle import"
! pgrep -f '^/opt/kiv/bin/kiv /svc' >/dev/null || fail "the service still runs"

# The bundle import during an installing self-update.
mkdir -p $W/conf
printf '[<POLLINGINTERVALINMINUTES>]\n33\n' >$W/conf/kiv_cfg.dat
"$SRC/sim/fixtures/make-bundle" --volume ZPK --conf vrkiv-1.0.1-6.7.0.linux.x86_64=$W/conf \
    $W/bundle.iso >/dev/null || fail "bundle image"
URL=http://depot.example.com/bundle.iso
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy","USBStick"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device"}'
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URL\",\"file\":\"$W/bundle.iso\"}"
"$B/bin/kiv-updatetool" set baselineuri=$URL >/dev/null || fail "baseline"
"$B/bin/kiv-updatetool" set isselfupdate=true requeststatus=Installing --import \
    --self-update-flag >/dev/null || fail "self-update state"
out=$("$B/bin/kiv-updatetool" import-zpk)
echo "$out"
echo "$out" | grep -qx 'result: 0' || fail "import-zpk result"
[ "$(echo "$out" | wc -l)" = 1 ] || fail "import-zpk printed more than its result"
agent | grep -q '"PollingIntervalInMinutes":33' || fail "interval not imported: $(agent)"
echo SCRIPT-TEST-PASSED
