#!/bin/sh
# kiv-rest's engine commands inside sim/sandbox --bmc-https-ca --pci DIR
# (virtual NIC), kiv-rest installed in /opt/kiv/bin: an engine directory
# from make-engine-dir.sh is recorded, queried and refused once changed;
# the stage input masks the password; the reports are read; the progress
# thread turns a rewritten execution-details file into a message of the
# emulated BMC's settings.
set -u
B=$1
SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
get() { "$B/bin/kiv-bmcctl" "{\"cmd\":\"resource-get\",\"path\":\"$1\"}"; }
PW=En-Pw-4417-secret
rest() { KIV_REST_PASSWORD=$PW /opt/kiv/bin/kiv-rest --user euser "$@"; }
has() { echo "$1" | grep -qFx -- "$2" || fail "expected '$2' in: $1"; }
E=/var/tmp/kiv/stagingdirectory

# The agent's waits pass a hundred times faster.
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s, so a
# TLS handshake on a loaded machine is not cut short.
printf "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
ctl '{"cmd":"https-user","user":"euser","password":"'$PW'"}'
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
"$SRC/sim/engine/make-engine-dir.sh" --fake "$B/bin/kiv-fakerux" "$E" || fail "engine directory"

out=$(printf '%s\n' "engine files" "engine record" "engine check" "engine version" \
    "engine release $E" "engine install-details new" | rest -) || fail "queries: $out"
echo "$out"
[ "$(echo "$out" | grep -c '^result: 0$')" = 4 ] || fail "results"
has "$out" "version: 8.1"
has "$out" "answer: yes"
has "$out" "path: /var/log/rux/localhost/RUX_InstallDetails.xml"
[ -f /opt/kiv/6_7_0_0/RUXEngineFiles.sha256 ] || fail "manifest"

# The stage input: the credentials of the run, the password masked, the
# file 0600, neither the password nor the wrapped key printed.
out=$(printf '%s\n' "engine version" "engine input Stage" | rest -) || fail "input: $out"
echo "$out"
has "$out" "line: SOURCEPATH=$E"
has "$out" "line: OXA_USERNAME=euser"
has "$out" "line: OXA_PASSWORD=<********>"
has "$out" "args: -overridedb -inputfileenc $E/stageinputfile.txt"
has "$out" "file-result: 0"
echo "$out" | grep -q -- "$PW" && fail "password printed"
[ "$(stat -c %a "$E/stageinputfile.txt")" = 600 ] || fail "input file mode"
"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password under /var/tmp/kiv"

# Reports: the stage report in the engine directory, a verify report with
# a SATA driver among two others, the newest execution details.
cp "$SRC/tests/engine/reports/combined-one.xml" "$E/RUX_Combined_Report_1.xml"
out=$(rest engine report stage) || fail "stage report: $out"
has "$out" "result: 0"
has "$out" "needs-install: bios-2.3.bin"
has "$out" "types: bios-2.3.bin=Firmware"
has "$out" "nothing-to-install: no"
has "$out" "agent-component: none"
cp "$SRC/tests/engine/reports/verify-sata-plus-two.xml" "$E/RUX_Combined_Report_1.xml"
out=$(rest engine report verify) || fail "verify report: $out"
has "$out" "pending: nic-5.1.rpm,bios-2.3.bin"
rm -rf /var/log/rux
mkdir -p /var/log/rux
cp "$SRC/tests/engine/reports/details-nodes.xml" /var/log/rux/RUX_Execution_Details_1.xml
out=$(rest engine error-code) || fail "error code: $out"
has "$out" "code: RUX.Node.LastError"
out=$(rest engine remove-execution-details) || fail "remove: $out"
has "$out" "result: 0"
[ -e /var/log/rux/RUX_Execution_Details_1.xml ] && fail "details kept"

# The bundle description, the install-details removal and the log
# collection with the engine's script (the archive stored).
mkdir -p /tmp/bundle
echo '<bundle><version value="2026.09" revision="2"/></bundle>' >/tmp/bundle/bpA.xml
out=$(rest engine bundle /tmp/bundle) || fail "bundle: $out"
has "$out" "xml: /tmp/bundle/bpA.xml"
has "$out" "valid: yes"
has "$out" "version: 2026.09 2"
out=$(rest engine install-details old remove) || fail "install-details: $out"
has "$out" "path: /var/vr/log/localhost/VRRUX_InstallDetails.xml"
has "$out" "removed: yes"
echo '{"gatherlogs": {"archive": "RUX_KIV_Logs_host1.tar.gz", "size": 64}}' >/run/kiv-sim/fakerux.json
out=$(rest engine gatherlogs Stage engine store) || fail "gatherlogs: $out"
has "$out" "result: yes"
has "$out" "archive: $E/Stage_RUX_KIV_Logs_host1.tar.gz"
[ -f /var/tmp/kiv/logs/Stage_RUX_KIV_Logs_host1.tar.gz ] || fail "archive stored"
rm -f /run/kiv-sim/fakerux.json

# Progress: the thread runs for 300 s of agent time (3 s); a file made
# after the start is followed and its node code becomes the first message.
out=$(rest state provider force) || fail "provider: $out"
rest engine progress 300 >/tmp/progress.out 2>&1 &
pid=$!
i=0
until grep -qx 'started: yes' /tmp/progress.out; do
    i=$((i + 1))
    [ $i -gt 600 ] && fail "progress did not start"
    sleep 0.05
done
cat >/var/log/rux/RUX_Execution_Details_9.xml <<'EOF'
<executiondetails><noderesults><node><name>localhost</name><status_code>RUX.Node.Deploying</status_code></node></noderesults></executiondetails>
EOF
wait $pid || fail "progress: $(cat /tmp/progress.out)"
grep -qx 'result: 0' /tmp/progress.out || fail "progress result"
get /redfish/v1/systems/1/vrkiv/Settings | python3 -c '
import json, sys
ids = json.load(sys.stdin)["value"]["AdditionalMessageIDs"]
assert ids[0]["MessageID"] == "RUX.Node.Deploying", ids
' || fail "progress message"

# One changed byte of the executable: the engine is not run.
printf 'X' | dd of="$E/x64/rux_bin_x64" bs=1 seek=100 conv=notrunc 2>/dev/null
out=$(rest engine version)
has "$out" "result: 101"
grep -q 'do not match the verified ones; the engine is not run' /var/tmp/kiv/*.log ||
    fail "refusal line"
out=$(rest engine check)
has "$out" "result: 1"
echo ENGINE-COMMANDS-PASSED
