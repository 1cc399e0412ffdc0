#!/bin/sh
# kiv-rest inside sim/sandbox --bmc-https-ca --pci DIR (virtual NIC):
# one session for a whole script on standard input, the output lines, the
# exit status, its own log file, and no password in the logs.
set -u
B=$1
fail() { echo "FAIL: $*"; exit 1; }
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }

ctl '{"cmd":"https-user","user":"restuser","password":"Rest-Pw-5521"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'

out=$(printf 'session-info\nsession RAWGET /redfish/v1/Managers/1\nsession rawpatch /redfish/v1/Managers/1 "{\\"Name\\": \\"a b\\"}"\n' |
    KIV_REST_PASSWORD=Rest-Pw-5521 "$B/bin/kiv-rest" --user restuser -)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "exit $status"
echo "$out" | grep -qx 'type: 7' || fail "type"
echo "$out" | grep -qx 'detected: yes' || fail "detected"
echo "$out" | grep -qx 'login-failed: no' || fail "login"
[ "$(echo "$out" | grep -c '^result: 0$')" = 3 ] || fail "results"
echo "$out" | grep -q '^etag: [0-9a-f]\+$' || fail "etag"
"$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/Managers/1"}' | grep -q '"a b"' ||
    fail "patch with a quoted blank did not arrive"

# A failing command makes the exit status 1; a usage error 2.
KIV_REST_PASSWORD=Rest-Pw-5521 "$B/bin/kiv-rest" --user restuser session rawget /redfish/v1/None >/dev/null
[ $? = 1 ] || fail "failing command"
"$B/bin/kiv-rest" session >/dev/null 2>&1
[ $? = 2 ] || fail "usage error"

[ -f /var/tmp/kiv/kivrest_1.log ] || fail "no kivrest_1.log"
if grep -rq 'Rest-Pw-5521' /var/tmp/kiv; then fail "password in /var/tmp/kiv"; fi
echo SCRIPT-TEST-PASSED
