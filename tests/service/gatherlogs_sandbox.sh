#!/bin/bash
# The agent's own log script, service/gatherlogs.sh, run as the agent runs
# it (from its program directory) inside sim/sandbox: a working directory
# that fills up mid-archive is a fatal tar error, never "Logs collected";
# a file that changes while it is read (tar's status 1) still gives the
# archive; a plain run packs the engine's logs.
set -u
SCRIPT=$1
fail() {
    echo "FAIL: $*"
    exit 1
}
mkdir -p /var/log/rux /tmp/gl-work || fail "directories"
head -c 4000000 /dev/urandom >/var/log/rux/big.log
echo small >/var/log/rux/small.log

echo "--- a plain run"
cd /tmp/gl-work || fail "cd"
OUT=$(sh "$SCRIPT" 2>&1) || fail "plain run: $OUT"
echo "$OUT"
NAME=${OUT#Logs collected in }
[ "$NAME" != "$OUT" ] && [ -s "$NAME" ] || fail "plain run: no archive: $OUT"
tar -tzf "$NAME" | grep -qx 'var/log/rux/small.log' || fail "plain run: small.log not packed"
rm -f "$NAME"

echo "--- a working directory that fills up"
mkdir -p /tmp/gl-full
mount -t tmpfs -o size=512k glfull /tmp/gl-full || fail "tmpfs"
cd /tmp/gl-full || fail "cd"
OUT=$(sh "$SCRIPT" 2>&1)
STATUS=$?
echo "$OUT -> $STATUS"
[ "$STATUS" = 1 ] || fail "full disk: exit status $STATUS"
echo "$OUT" | grep -q 'Logs collected' && fail "full disk: a cut archive announced"
echo "$OUT" | grep -q 'tar failed with status 2' || fail "full disk: the failure not said"
[ -z "$(ls -A /tmp/gl-full)" ] || fail "full disk: a cut archive left: $(ls -A /tmp/gl-full)"
cd / && umount /tmp/gl-full

echo "--- a log that grows while it is read"
cd /tmp/gl-work || fail "cd"
(for i in $(seq 4000); do echo "line $i" >>/var/log/rux/growing.log; done) &
WRITER=$!
OUT=$(sh "$SCRIPT" 2>&1)
STATUS=$?
wait $WRITER
echo "$OUT -> $STATUS"
# Whether tar saw the change or not, a whole archive is announced.
[ "$STATUS" = 0 ] || fail "growing log: exit status $STATUS"
echo "$OUT" | grep -q '^Logs collected in ' || fail "growing log: $OUT"
echo SCRIPT-TEST-PASSED
