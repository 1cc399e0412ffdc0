# shellcheck shell=bash
# Sourced by the end-to-end scripts that drive the installed
# "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca against the BMC
# emulator. Before sourcing, set:
#   B              the build directory (kiv-bmcctl)
#   E2E_USER       the BMC account the scripts and kiv use
#   E2E_PW         its password
#   E2E_SETTINGS   the emulator's path of the "Settings" resource
#   E2E_REST_ARGS  extra kiv-rest options (optional, "--legacy" on Mk9)
# then call e2e_setup once. Sourcing runs nothing against the sandbox.

KIV=/opt/kiv/bin/kiv
REC=$KIV_SIM_RECORD
STUBS=$REC/stubs.log
MARK=0
WRITER=
export KIV_REST_USER=$E2E_USER KIV_REST_PASSWORD=$E2E_PW
unset BRAMBLE MINISOBRAMBLE

fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 60
    echo "--- kiv-rest's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kivrest_1.log 2>/dev/null | grep -v '^$' | tail -n 30
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
rest() {
    # shellcheck disable=SC2086
    R=$(/opt/kiv/bin/kiv-rest ${E2E_REST_ARGS:-} --user "$E2E_USER" "$@" 2>&1) ||
        fail "kiv-rest $*: $R"
}

# A member of an emulator resource: member PATH KEY.
member() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$1\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
print(v.get(sys.argv[1], ""))' "$2"
}
# A member of the emulator's "Settings"; "Granular" is the first granular
# status (the first additional message id).
remote() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$E2E_SETTINGS\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
k = sys.argv[1]
if k == "Granular":
    ids = v.get("AdditionalMessageIDs") or [{}]
    print(ids[0].get("MessageID", ""))
else:
    print(v.get(k, ""))' "$1"
}

# The shutdown stub's calls since mark_stubs, one per line, fields by "|".
mark_stubs() { MARK=$(stat -c %s "$STUBS" 2>/dev/null || echo 0); }
shutdowns() { tail -c +$((MARK + 1)) "$STUBS" | grep '^shutdown' | cut -f2- | tr '\t' '|'; }

# How many of the emulator's health-log records hold the text.
health() {
    ctl '{"cmd":"healthlog"}' | python3 -c '
import json, sys
log = json.load(sys.stdin)
print(sum(any(sys.argv[1] in t for t in r["texts"]) for r in log["records"]))' "$1"
}

# A local time "yyyyMMddhhmmss" for an epoch second.
stamp() { date -d "@$1" +%Y%m%d%H%M%S; }
# The uptime file moves on with the clock, as /proc/uptime does, for a
# boot at the epoch second given: rewritten five times a second, so the
# boot a slow run reads does not drift.
boot_at() {
    [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null && wait "$WRITER" 2>/dev/null
    local at=$1
    (
        while :; do
            up=$(($(date +%s%N) - at * 1000000000))
            # Overwritten in place at one length, never truncated first: the
            # real file is never empty, and an agent that read it empty
            # could not tell a boot.
            line=$(printf '%d.%02d 2000.00' $((up / 1000000000)) $((up / 10000000 % 100)))
            printf '%-40s\n' "$line" 1<>"$REC/uptime"
            sleep 0.2
        done
    ) &
    WRITER=$!
    sleep 0.5
}

# The account on the emulator, the managers collection the connection
# test reads, the time scale and fresh agent directories.
e2e_setup() {
    ctl '{"cmd":"https-user","user":"'"$E2E_USER"'","password":"'"$E2E_PW"'"}' >/dev/null
    ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}' >/dev/null
    sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
    # The time scale divides the network bounds too: a TLS handshake of a
    # loaded machine outlasts 30 s / 100, and the health-log record fails
    # with it. The connection bounds stay 30 s and 300 s after scaling.
    printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" \
        >>/opt/kiv/vital/kiv.conf
    rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
    mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
    rest state provider force
}

# The checks every script ends with, then the pass line.
e2e_done() {
    [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null
    grep -rq -- "$E2E_PW" /var/tmp/kiv && fail "password in the log"
    echo SCRIPT-TEST-PASSED
}
