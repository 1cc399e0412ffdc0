#!/bin/bash
# The package's purge step inside sim/sandbox: a file system mounted inside
# one of the agent's trees (a bind of a system tree into an old staging
# directory) keeps that tree whole and loses nothing; the other trees go.
set -u
SCRIPT=$1
fail() {
    echo "FAIL: $*"
    exit 1
}
listing() { find "$1" -printf '%y %s %p\n' 2>/dev/null | sort; }
mkdir -p /var/lib/kiv-probe /opt/vr/vrkiv/stagingdirectory/sub /opt/kiv/config || fail "trees"
echo data >/var/lib/kiv-probe/file
echo pkg >/opt/vr/vrkiv/stagingdirectory/component.rpm
echo cfg >/opt/kiv/config/backup_cfg.dat
BEFORE=$(listing /var/lib)
mount --bind /var/lib /opt/vr/vrkiv/stagingdirectory/sub || fail "bind"
mkdir -p -m 0700 /var/tmp/kiv || fail "log directory"
# The list the build puts before the scriptlets.
KIV_FILES=$(grep -v '^#' "$(dirname "$SCRIPT")/agent-files.list") || fail "the file list"
(. "$SCRIPT" && kiv_purge all) || fail "purge failed"
[ "$(listing /var/lib)" = "$BEFORE" ] || fail "/var/lib changed by the purge"
[ -f /opt/vr/vrkiv/stagingdirectory/component.rpm ] || fail "the tree with a mount was emptied"
grep -q 'left /opt/vr/vrkiv: a file system is mounted below it' /var/tmp/kiv/kivpackage.log ||
    fail "the kept tree not logged"
[ -e /opt/kiv/config ] && fail "a tree without a mount was kept"
umount /opt/vr/vrkiv/stagingdirectory/sub || fail "umount"
echo SCRIPT-TEST-PASSED
