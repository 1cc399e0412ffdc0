#!/bin/bash
# The agent's own package as an operator installs it, inside sim/sandbox
# with the emulator's HTTPS road: the deb with dpkg (ubuntu2004) or the rpm
# with rpm (rhel8) onto a host without /opt/kiv; "kiv -version" and
# "kiv -status" from the installed program; an upgrade to the next build
# keeps the records, the settings, the stored credentials and the
# provider registration, and runs deploy-finish once the package manager
# is done; the removal deregisters and leaves nothing but the logs.
# The rpm's library dependencies are satisfied by a provides-only package
# of the libraries this host has, made here, never by --nodeps.
set -u
B=$1 PKGS=$2 SRC=$3 OS=$4
KIV=/opt/kiv/bin/kiv
PKGLOG=/var/tmp/kiv/kivpackage.log
PW=Pkg-Pw-4417-secret
fail() {
    echo "FAIL: $*"
    echo "--- package log:"; cat $PKGLOG 2>/dev/null
    echo "--- the agent's log:"
    sed 's/^.* :: \[/[/' /var/tmp/kiv/kiv_*.log 2>/dev/null | grep -v '^$' | tail -n 40
    exit 1
}
ctl() { "$B/bin/kiv-bmcctl" "$1" >/dev/null || fail "control: $1"; }
remote() {
    "$B/bin/kiv-bmcctl" '{"cmd":"resource-get","path":"/redfish/v1/systems/1/vrkiv"}' |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["value"].get(sys.argv[1], ""))' "$1"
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
    installed() { dpkg-query -W -f '${Version}' kiv 2>/dev/null; }
    remove_pkg() { run dpkg --purge kiv; }
    ;;
rhel8)
    NEW=$PKGS/kiv-6.7.0-100.linux.x86_64.rpm NEXT=$PKGS/kiv-6.7.0-101.linux.x86_64.rpm
    install_pkg() { run rpm -U "$1"; }
    installed() { rpm -q kiv >/dev/null 2>&1 && rpm -q --qf '%{VERSION}-%{RELEASE}' kiv; }
    remove_pkg() { run rpm -e kiv; }
    rpm -qp --requires "$NEW" | grep -q '^libQt5Core.so.5' || fail "Qt 5 Core is no dependency"
    [ "$(rpm -qp --requires "$NEW" | grep -c '\.so')" -gt 3 ] ||
        fail "the rpm declares no libraries: $(rpm -qp --requires "$NEW")"
    rpm -U --test "$NEW" >/dev/null 2>&1 && fail "kiv installs without its dependencies"
    # What the package needs, provided by a package of this host's own
    # libraries.
    host=$("$SRC/sim/fixtures/make-host-libraries" "$NEW" "$(mktemp -d)") || fail "provides-only package"
    rpm -U "$host" || fail "installing host-libraries"
    # With it the agent's package installs.
    rpm -U --test "$NEW" >/dev/null 2>&1 || fail "kiv still lacks a dependency: $(rpm -U --test "$NEW" 2>&1)"
    ;;
*) fail "no package family for $OS" ;;
esac

# A host without the agent.
rm -rf /opt/kiv /var/tmp/kiv /usr/local/kiv
ctl '{"cmd":"https-user","user":"puser","password":"'$PW'"}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'

# ---- install
install_pkg "$NEW"
[ "$STATUS" = 0 ] || fail "install: status $STATUS"
[ "$(installed)" = 6.7.0-100 ] || fail "installed version '$(installed)'"
[ "$(stat -c '%a %U' /opt/kiv/vital /opt/kiv/config /opt/kiv/vital/kiv.conf | tr '\n' ' ')" = \
    "700 root 700 root 600 root " ] || fail "modes: $(stat -c '%a %U %n' /opt/kiv/vital /opt/kiv/config /opt/kiv/vital/kiv.conf)"
[ -e /tmp/installer.lock ] && fail "the installer lock outlived the install"
grep -q 'records migration ran' $PKGLOG || fail "no -migratedb"
[ -e /usr/local/kiv/kiv_recovery.dat ] && fail "a recovery marker after a first install"

# The test bed's settings over the package's: loopback, and waits scaled
# down except the network's bounds, which a loaded machine's TLS handshake
# would outlast (they stay 30 s and 300 s after scaling).
sed 's/^scale=1$/scale=100/' "$SRC/sim/kiv.conf" >/opt/kiv/vital/kiv.conf
printf "[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n" \
    >>/opt/kiv/vital/kiv.conf
cp "$B/bin/kiv-rest" /opt/kiv/bin/kiv-rest
export KIV_REST_USER=puser KIV_REST_PASSWORD=$PW
/opt/kiv/bin/kiv-rest --user puser state provider force >/dev/null 2>&1 || fail "provider"
/opt/kiv/bin/kiv-rest --user puser state set VRKIV Mode string ondemand >/dev/null 2>&1 || fail "mode"

run $KIV -version
[ "$STATUS" = 0 ] || fail "-version: status $STATUS"
echo "$OUT" | grep -q 'version 6\.7\.0' || fail "-version text"
run $KIV -set oxausername=puser oxapassword=$PW
echo "$OUT" | grep -q '^Successfully saved Oxa credentials' || fail "credentials"
run $KIV -set pollingintervalinminutes=45
[ "$STATUS" = 0 ] || fail "-set: status $STATUS"
[ "$(remote PollingIntervalInMinutes)" = 45 ] || fail "BMC interval $(remote PollingIntervalInMinutes)"
[ -s /opt/kiv/config/backup_cfg.dat ] || fail "no configuration backup"
run $KIV -status
[ "$STATUS" = 0 ] || fail "-status: status $STATUS"
RECORDS=$(cd /opt/kiv/6_7_0_0 && find . -type f | sort)
[ -n "$RECORDS" ] || fail "no records"
CREDS=$(cd /opt/kiv/vital && ls | grep -v '^kiv.conf$' | sort)
CONF=$(md5sum </opt/kiv/vital/kiv.conf)

# ---- upgrade to the next build
install_pkg "$NEXT"
[ "$STATUS" = 0 ] || fail "upgrade: status $STATUS"
[ "$(installed)" = 6.7.0-101 ] || fail "upgraded version '$(installed)'"
for i in $(seq 600); do grep -q 'upgrade finished' $PKGLOG && break; sleep 0.5; done
grep -q 'upgrade finished' $PKGLOG || fail "the finish after the upgrade did not end"
grep -q 'kept the configuration backup' $PKGLOG || fail "the backup was not kept"
grep -q 'deploy-finish ended with status 0' $PKGLOG || fail "deploy-finish did not succeed"
grep -q 'Importing backup config' /var/tmp/kiv/kiv_*.log || fail "deploy-finish imported no backup"
[ -e /usr/local/kiv/kiv_recovery.dat ] && fail "the recovery marker stayed"
[ -e /usr/local/kiv/kiv_cfg_bkp.dat ] && fail "the kept backup stayed"
[ -e /tmp/installer.lock ] && fail "the installer lock stayed"
[ "$(md5sum </opt/kiv/vital/kiv.conf)" = "$CONF" ] || fail "the settings file was replaced"
[ "$(cd /opt/kiv/vital && ls | grep -v '^kiv.conf$' | sort)" = "$CREDS" ] || fail "vital/ changed"
for f in $RECORDS; do [ -f "/opt/kiv/6_7_0_0/$f" ] || fail "record $f lost"; done
run $KIV -status
[ "$STATUS" = 0 ] || fail "-status after the upgrade: status $STATUS"
echo "$OUT" | grep -qi 'credentials' && fail "credentials asked for again"
[ "$(remote PollingIntervalInMinutes)" = 45 ] || fail "interval after the upgrade: $(remote PollingIntervalInMinutes)"

# ---- removal
rm -f /opt/kiv/bin/kiv-rest
remove_pkg
[ "$STATUS" = 0 ] || fail "removal: status $STATUS"
[ -z "$(installed)" ] || fail "still installed: $(installed)"
grep -q 'deregister ended' $PKGLOG || fail "no -deregister"
left=$(ls -d /opt/kiv /usr/local/kiv /usr/lib/systemd/system/kiv.service /etc/init.d/kivd \
    /tmp/installer.lock 2>/dev/null)
[ -z "$left" ] || fail "left behind: $(find $left 2>/dev/null | head -n 20)"
ls /var/tmp/kiv/kiv_*.log >/dev/null 2>&1 || fail "the logs are gone"
grep -rq -- "$PW" /var/tmp/kiv && fail "password in the logs"
echo SCRIPT-TEST-PASSED
