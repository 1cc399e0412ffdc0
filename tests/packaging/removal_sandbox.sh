#!/bin/bash
# The package's scriptlets against what a local user or a busy agent leaves
# in their way, with the real rpm (rhel6: SysV init) or dpkg (ubuntu2004)
# inside sim/sandbox:
# - links that uid 65534 planted in "/var/tmp/kiv" and at "/tmp/installer.lock"
#   before the first install: root writes through neither, and the log
#   lines go elsewhere;
# - a removal while the service runs after a failed finish (the recovery
#   marker left): the service is stopped before its files go;
# - a removal right after an upgrade: it waits for the upgrade's finish;
# - what is left after a deb's remove (settings, credentials, backups) and
#   after its purge or an rpm's erase (nothing but the logs).
set -u
B=$1 PKGS=$2 SRC=$3 OS=$4
KIV=/opt/kiv/bin/kiv
PKGLOG=/var/tmp/kiv/kivpackage.log
fail() {
    echo "FAIL: $*"
    echo "--- package log:"; cat $PKGLOG 2>/dev/null
    exit 1
}
run() {
    echo "--- $*"
    OUT=$("$@" </dev/null 2>&1)
    STATUS=$?
    echo "$OUT"
}
unset BRAMBLE MINISOBRAMBLE
case $OS in
ubuntu2004)
    NEW=$PKGS/kiv-6.7.0-100.linux.x86_64.deb NEXT=$PKGS/kiv-6.7.0-101.linux.x86_64.deb
    install_pkg() { run dpkg -i "$1"; }
    installed() { dpkg-query -W -f '${Status}' kiv 2>/dev/null | grep -q 'ok installed'; }
    erase() { run dpkg --purge kiv; }
    ;;
rhel6)
    NEW=$PKGS/kiv-6.7.0-100.linux.x86_64.rpm NEXT=$PKGS/kiv-6.7.0-101.linux.x86_64.rpm
    install_pkg() { run rpm -U "$1"; }
    installed() { rpm -q kiv >/dev/null 2>&1; }
    erase() { run rpm -e kiv; }
    host=$("$SRC/sim/fixtures/make-host-libraries" "$NEW" "$(mktemp -d)") || fail "provides-only package"
    rpm -U "$host" || fail "installing host-libraries"
    ;;
*) fail "no package family for $OS" ;;
esac
# The test bed's settings: the agent's waits scaled down.
fast() { sed 's/^scale=1$/scale=100/' "$SRC/sim/kiv.conf" >/opt/kiv/vital/kiv.conf; }
clean_host() { rm -rf /opt/kiv /var/tmp/kiv /usr/local/kiv /tmp/installer.lock /etc/init.d/kivd; }
# No process of the agent's program, deleted or not.
agent_procs() {
    for p in /proc/[0-9]*; do
        case $(readlink "$p/exe" 2>/dev/null) in "$KIV"*) echo "${p#/proc/}" ;; esac
    done
}
nothing_left() {
    left=$(ls -d /opt/kiv /usr/local/kiv /etc/init.d/kivd /etc/rc.d/rc3.d/S99kivd \
        /var/run/kivd.pid /tmp/installer.lock /var/tmp/kiv/stagingdirectory 2>/dev/null)
    [ -z "$left" ] || fail "$1: left behind: $(find $left 2>/dev/null | head -n 20)"
}

# ---- links planted by another user before the first install
clean_host
setpriv --reuid 65534 --regid 65534 --clear-groups sh -c '
    mkdir /var/tmp/kiv && ln -s /etc/created-by-root /var/tmp/kiv/kivpackage.log &&
    ln -s /etc/lock-by-root /tmp/installer.lock' || fail "planting the links"
install_pkg "$NEW"
[ "$STATUS" = 0 ] || fail "install beside the links: status $STATUS"
[ -e /etc/created-by-root ] && fail "root wrote through the log link: $(cat /etc/created-by-root)"
[ -e /etc/lock-by-root ] && fail "root made the lock through a link"
[ "$(readlink /var/tmp/kiv/kivpackage.log)" = /etc/created-by-root ] || fail "the user's link was changed"
echo "$OUT" | grep -q 'kiv-package: .*/var/tmp/kiv refused' || fail "the log lines went nowhere"
fast
[ -e /tmp/installer.lock ] || [ -L /tmp/installer.lock ] && fail "a lock is left after the install"
erase
[ -e /etc/created-by-root ] && fail "the removal wrote through the log link"
installed && fail "not removed"
clean_host

# ---- the service runs after a failed finish; the removal stops it first
install_pkg "$NEW"
[ "$STATUS" = 0 ] || fail "install: status $STATUS"
fast
# Started by the package's own script, not registered with the init
# system: the deregister has no init script to stop it with.
run /opt/kiv/scripts/kivd start
[ "$STATUS" = 0 ] || fail "the service did not start"
mkdir -p /usr/local/kiv && : >/usr/local/kiv/kiv_recovery.dat || fail "no recovery marker"
mkdir -p /var/tmp/kiv/stagingdirectory/engine && : >/var/tmp/kiv/stagingdirectory/engine/rux.bin
[ -n "$(agent_procs)" ] || fail "no service process"
# Another product's files beside the agent's and a staging directory
# that is not the agent's.
mkdir -p /opt/vr/other /srv/stage && : >/opt/vr/other/file && : >/srv/stage/keep
erase
[ "$STATUS" = 0 ] || fail "removal beside the service: status $STATUS"
installed && fail "not removed"
[ -z "$(agent_procs)" ] || fail "the service runs on from deleted files: $(agent_procs)"
grep -q 'stopped the service for the removal\|Service deregistration successful' $PKGLOG ||
    fail "no stop in the log"
grep -q 'initialization is in progress' $PKGLOG && fail "the deregister was refused"
nothing_left "after the removal beside the service"
[ -e /opt/vr/other/file ] && [ -e /srv/stage/keep ] || fail "the removal took files not the agent's"
rm -rf /opt/vr /srv/stage
ls /var/tmp/kiv/kivpackage.log >/dev/null || fail "the log is gone"
clean_host

# ---- a removal right after an upgrade waits for the upgrade's finish
install_pkg "$NEW"
fast
install_pkg "$NEXT"
[ "$STATUS" = 0 ] || fail "upgrade: status $STATUS"
erase
[ "$STATUS" = 0 ] || fail "removal after the upgrade: status $STATUS"
grep -q 'upgrade finished' $PKGLOG || fail "the finish did not end before the removal"
[ "$(grep -n 'upgrade finished' $PKGLOG | cut -d: -f1)" -lt \
    "$(grep -n 'deregister ended' $PKGLOG | tail -n 1 | cut -d: -f1)" ] ||
    fail "the deregister ran beside the finish"
[ -z "$(agent_procs)" ] || fail "a process of the agent is left: $(agent_procs)"
nothing_left "after the removal that followed an upgrade"
clean_host

# ---- a deb's remove keeps settings, credentials and backups; purge takes them
if [ "$OS" = ubuntu2004 ]; then
    install_pkg "$NEW"
    fast
    echo secret >/opt/kiv/vital/.creds && echo ';changed' >>/opt/kiv/vital/kiv.conf
    echo backup >/opt/kiv/config/backup_cfg.dat && : >/opt/kiv/bin/kiv_aes
    mkdir -p /opt/kiv/6_7_0_0 && : >/opt/kiv/6_7_0_0/doc.json && : >/opt/kiv/boottimes.notes
    run dpkg -r kiv
    [ "$STATUS" = 0 ] || fail "dpkg -r: status $STATUS"
    for f in vital/.creds vital/kiv.conf config/backup_cfg.dat bin/kiv_aes; do
        [ -e "/opt/kiv/$f" ] || fail "dpkg -r removed /opt/kiv/$f"
    done
    dpkg-query -W -f '${Status}' kiv | grep -q 'config-files' || fail "not in state rc"
    [ -e /opt/kiv/6_7_0_0 ] || [ -e /opt/kiv/boottimes.notes ] || [ -e /opt/kiv/bin/kiv ] &&
        fail "dpkg -r left the agent's state or program"
    run dpkg -P kiv
    [ "$STATUS" = 0 ] || fail "dpkg -P: status $STATUS"
    nothing_left "after the purge"
fi
echo SCRIPT-TEST-PASSED
