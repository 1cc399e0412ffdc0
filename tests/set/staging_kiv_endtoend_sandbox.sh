#!/bin/bash
# A staging directory that names a filled tree of the system, reached
# through the real kiv inside sim/sandbox --bmc-https-ca on each road a user
# or a manager has: "kiv -importconfig" of a file naming it, then
# "kiv -clearstaging"; a "StagingDirectory" written into the BMC's agent
# namespace, then "kiv -clearstaging"; the tree stored, then
# "kiv -set stagingdirectory=NEW", which removes the previous directory.
# Nothing of any tree is deleted, and the refusal names the tree. The
# agent's own directory, made by "kiv -set", is still cleared and moved.
set -u
B=$1
fail() {
    echo "FAIL: $*"
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_1.log 2>/dev/null | grep -v '^$' | tail -n 60
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" || fail "control: $1"; }
PW=Stage-Pw-5521-secret
export KIV_REST_USER=kuser KIV_REST_PASSWORD=$PW
rest() { R=$(/opt/kiv/bin/kiv-rest --user kuser "$@" 2>&1) || fail "kiv-rest $*: $R"; }
KIV=/opt/kiv/bin/kiv
LOG=/var/tmp/kiv/kiv_1.log
NS=/redfish/v1/systems/1/vrkiv
unset BRAMBLE MINISOBRAMBLE
remote() {
    ctl "{\"cmd\":\"resource-get\",\"path\":\"$NS\"}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["value"].get(sys.argv[1], ""))' "$1"
}
# A manager's write of the agent namespace's "StagingDirectory".
manager_sets() {
    local value
    value=$(ctl "{\"cmd\":\"resource-get\",\"path\":\"$NS\"}" | python3 -c '
import json, sys
v = json.load(sys.stdin)["value"]
v["StagingDirectory"] = sys.argv[1]
print(json.dumps({"cmd": "resource-put", "path": sys.argv[2], "value": v}))' "$1" "$NS")
    ctl "$value" >/dev/null
    rest state set VRKIV StagingDirectory string "$1"
}
# Every entry of a tree with its type and size, so that a lost or emptied
# file shows.
listing() { find "$1" -printf '%y %s %p\n' 2>/dev/null | sort; }
since() { tail -c +$((MARK + 1)) $LOG | tr -d '\n'; }

ctl '{"cmd":"https-user","user":"kuser","password":"'$PW'"}' >/dev/null
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}' >/dev/null
sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" >>/opt/kiv/vital/kiv.conf
rm -rf /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -m 0700 /var/tmp/kiv /opt/kiv/6_7_0_0 || fail "directories"
rest state provider force
rest state set VRKIV Mode string ondemand
$KIV -set oxausername=kuser oxapassword=$PW | grep -q '^Successfully saved Oxa credentials' ||
    fail "stored credentials"
DEFAULT=/var/tmp/kiv/stagingdirectory

# The trees: the system's own, and root-owned data trees made here.
mkdir -p /var/lib/kiv-probe /var/log/kiv-probe /var/cache/kiv-probe /srv/x/sub /opt/other/bin \
    /efi/EFI /data/db || fail "trees"
for t in /var/lib /var/log /var/cache /srv/x /opt/other /efi /data; do
    echo "keep $t" >"$t/.hidden-$$"
    find "$t" -maxdepth 1 -type d -name kiv-probe -exec sh -c 'echo data >"$1/file"' _ {} \;
done
echo x >/srv/x/sub/f
echo x >/opt/other/bin/tool
echo x >/efi/EFI/boot.efi
echo x >/data/db/table
chown -R root:root /data /srv/x /opt/other /efi

n=0
for T in /var/lib /var/log /var/cache /srv/x /opt/other /efi /data; do
    n=$((n + 1))
    BEFORE=$(listing $T)
    [ "$(echo "$BEFORE" | wc -l)" -ge 2 ] || fail "$T: no fixture"
    REFUSAL="$T is not a staging directory of this agent"

    echo "--- $T: kiv -importconfig, then kiv -clearstaging"
    printf '[<STAGINGDIRECTORY>]\n%s\n' "$T" >/tmp/import.dat
    MARK=$(stat -c %s $LOG)
    OUT=$($KIV -importconfig /tmp/import.dat </dev/null 2>&1)
    echo "$OUT"
    echo "$OUT" | grep -qx 'Failed to set StagingDirectory: Target directory cannot be used as staging directory' ||
        fail "$T: import not refused"
    since | grep -qF "$REFUSAL" || fail "$T: import refusal not logged"
    [ "$(remote StagingDirectory)" != "$T" ] || fail "$T: import stored the tree"
    $KIV -clearstaging </dev/null >/dev/null 2>&1
    [ "$(listing $T)" = "$BEFORE" ] || fail "$T: changed by the import road"

    echo "--- $T: the BMC namespace, then kiv -clearstaging"
    manager_sets "$T"
    MARK=$(stat -c %s $LOG)
    OUT=$($KIV -clearstaging </dev/null 2>&1)
    STATUS=$?
    echo "$OUT"
    [ "$STATUS" = 1 ] || fail "$T: clearstaging exit status $STATUS"
    echo "$OUT" | grep -qx 'Failed to clear staging directory' || fail "$T: no failure line"
    since | grep -qF "$REFUSAL" || fail "$T: clear refusal not logged"
    [ "$(listing $T)" = "$BEFORE" ] || fail "$T: changed by the namespace road"

    echo "--- $T stored: kiv -set stagingdirectory=/mnt/new$n"
    MARK=$(stat -c %s $LOG)
    OUT=$($KIV -set stagingdirectory=/mnt/new$n </dev/null 2>&1)
    echo "$OUT"
    echo "$OUT" | grep -qx "Set StagingDirectory: /mnt/new$n" || fail "$T: the move was not made"
    echo "$OUT" | grep -q "Previous staging directory .* deleted" && fail "$T: previous deleted"
    since | grep -qF "$REFUSAL" || fail "$T: move refusal not logged"
    [ "$(listing $T)" = "$BEFORE" ] || fail "$T: changed by the move"
    [ -f /mnt/new$n/.kiv-staging ] || fail "$T: the new directory is not marked"
    manager_sets $DEFAULT
done

# The agent's own: the directory "kiv -set" made is cleared and, when the
# staging directory moves on, removed.
echo "--- the agent's own directory"
$KIV -set stagingdirectory=/srv/own </dev/null >/dev/null 2>&1
[ "$(remote StagingDirectory)" = /srv/own ] || fail "own: not stored"
echo pkg >/srv/own/component.rpm
OUT=$($KIV -clearstaging </dev/null 2>&1) || fail "own: clearstaging: $OUT"
echo "$OUT" | grep -qx 'Cleared Staging directory' || fail "own: not cleared: $OUT"
[ -e /srv/own/component.rpm ] && fail "own: component left"
[ -f /srv/own/.kiv-staging ] || fail "own: marker not put back"
echo pkg >/srv/own/component.rpm
OUT=$($KIV -set stagingdirectory=/srv/own2 </dev/null 2>&1)
echo "$OUT" | grep -qx 'Previous staging directory /srv/own deleted' || fail "own: not moved: $OUT"
[ -e /srv/own ] && fail "own: previous left"

# A file system mounted inside the agent's own directory (a bind of a
# system tree, a shared export) is not the agent's: neither the clear nor
# the move deletes anything, and the refusal names the mount point.
echo "--- a bind mount inside the agent's own directory"
$KIV -set stagingdirectory=/srv/own3 </dev/null >/dev/null 2>&1
[ "$(remote StagingDirectory)" = /srv/own3 ] || fail "mount: not stored"
echo pkg >/srv/own3/component.rpm
mkdir -p /srv/own3/sub || fail "mount: sub"
BEFORE=$(listing /var/lib)
mount --bind /var/lib /srv/own3/sub || fail "mount: bind"
MARK=$(stat -c %s $LOG)
OUT=$($KIV -clearstaging </dev/null 2>&1)
STATUS=$?
echo "$OUT"
[ "$STATUS" = 1 ] || fail "mount: clearstaging exit status $STATUS"
echo "$OUT" | grep -qx 'Failed to clear staging directory' || fail "mount: no failure line"
since | grep -qF "[ERROR]" || fail "mount: no ERROR"
since | grep -qF "/srv/own3 holds the mount point /srv/own3/sub" || fail "mount: the mount point not named"
[ -f /srv/own3/component.rpm ] || fail "mount: the agent's own file deleted"
[ "$(listing /var/lib)" = "$BEFORE" ] || fail "mount: /var/lib changed by the clear"
OUT=$($KIV -set stagingdirectory=/srv/own4 </dev/null 2>&1)
echo "$OUT"
echo "$OUT" | grep -q "Previous staging directory .* deleted" && fail "mount: previous deleted"
[ "$(listing /var/lib)" = "$BEFORE" ] || fail "mount: /var/lib changed by the move"
umount /srv/own3/sub || fail "mount: umount"

# An existing empty directory may be another program's: an import or the
# BMC's namespace never adopts it, so a file put there later stays; root
# naming it with "kiv -set" on the host does.
echo "--- an existing empty directory"
manager_sets $DEFAULT
mkdir -p /var/lib/emptyapp /var/lib/emptyapp2 /var/lib/emptyapp3 || fail "empty: dirs"
printf '[<STAGINGDIRECTORY>]\n/var/lib/emptyapp\n' >/tmp/import.dat
OUT=$($KIV -importconfig /tmp/import.dat </dev/null 2>&1)
echo "$OUT"
echo "$OUT" | grep -qx 'Failed to set StagingDirectory: Target directory cannot be used as staging directory' ||
    fail "empty: import not refused"
[ -e /var/lib/emptyapp/.kiv-staging ] && fail "empty: the import marked it"
echo data >/var/lib/emptyapp/file
manager_sets /var/lib/emptyapp2
$KIV -clearstaging </dev/null >/dev/null 2>&1
[ -e /var/lib/emptyapp2/.kiv-staging ] && fail "empty: the namespace road marked it"
echo data >/var/lib/emptyapp2/file
$KIV -clearstaging </dev/null >/dev/null 2>&1
[ -f /var/lib/emptyapp/file ] && [ -f /var/lib/emptyapp2/file ] || fail "empty: another program's file deleted"
manager_sets $DEFAULT
OUT=$($KIV -set stagingdirectory=/var/lib/emptyapp3 </dev/null 2>&1)
echo "$OUT" | grep -qx 'Set StagingDirectory: /var/lib/emptyapp3' || fail "empty: kiv -set refused: $OUT"
[ -f /var/lib/emptyapp3/.kiv-staging ] || fail "empty: kiv -set did not mark it"

"$(dirname "$0")/../common/secret-in-logs" "$PW" /var/tmp/kiv >/dev/null && fail "password in the log"
echo SCRIPT-TEST-PASSED
