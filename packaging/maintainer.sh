# The installer steps of the agent's packages, shared by the rpm's and the
# deb's scriptlets: make-packages puts this file, then one call
# "kiv_package STEP HOW", into each of them; the package also carries it as
# /opt/kiv/scripts/kivpackage.sh for the finish that runs after the package
# manager. STEP is pre, post, preun or
# postun; HOW is install, upgrade or remove. POSIX sh: a deb's scripts
# run under dash. No step may fail an upgrade or a removal on the agent's
# own exit status: the package manager would leave the host half done.

KIV_PROGRAM=/opt/kiv/bin/kiv
KIV_LOCK=/tmp/installer.lock
KIV_STATE=/usr/local/kiv
KIV_BACKUP=/opt/kiv/config/backup_cfg.dat
KIV_LOG_DIR=/var/tmp/kiv
KIV_LOG=$KIV_LOG_DIR/kivpackage.log
KIV_UNIT=/usr/lib/systemd/system/kiv.service
KIV_INIT=/etc/init.d/kivd
# How long the deferred finish waits for the package manager to end (s).
KIV_PM_WAIT=3600

kiv_log() {
    [ -d "$KIV_LOG_DIR" ] || (umask 077 && mkdir -p "$KIV_LOG_DIR") || return 0
    printf '%s kiv-package: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$KIV_LOG" 2>/dev/null
}

# The lock that holds every other command of the agent back while files
# are replaced. Anything at its path first goes (a link is removed, never
# followed); the new file is made with O_EXCL by noclobber.
kiv_take_lock() {
    rm -f "$KIV_LOCK" || return 1
    (umask 077 && set -C && : >"$KIV_LOCK") || return 1
    kiv_log "took $KIV_LOCK"
}

kiv_release_lock() {
    rm -f "$KIV_LOCK"
    kiv_log "released $KIV_LOCK"
}

# A command of the agent that is running (a self-update's deploy ends
# right after it started the package manager) ends first; the program
# bounds the wait at 20 minutes and always exits 1.
kiv_wait_for_command() {
    [ -x "$KIV_PROGRAM" ] || return 0
    "$KIV_PROGRAM" /waitforupgrade >/dev/null 2>&1
    kiv_log "no command of the agent runs"
}

kiv_service_stop() {
    if [ -f "$KIV_UNIT" ] && command -v systemctl >/dev/null 2>&1; then
        systemctl is-active --quiet kiv.service 2>/dev/null || return 0
        systemctl stop kiv.service >/dev/null 2>&1
    elif [ -x "$KIV_INIT" ]; then
        "$KIV_INIT" status >/dev/null 2>&1 || return 0
        "$KIV_INIT" stop >/dev/null 2>&1
    else
        return 0
    fi
    : >"$KIV_STATE/.service_was_running"
    kiv_log "stopped the service for the upgrade"
}

# The init system's copies of the unit and init script (service
# registration made them) are refreshed, so the service runs the new ones.
kiv_service_refresh() {
    if [ -f "$KIV_UNIT" ]; then
        cp -f /opt/kiv/scripts/kiv.service "$KIV_UNIT"
        command -v systemctl >/dev/null 2>&1 && systemctl daemon-reload >/dev/null 2>&1
    fi
    for f in /usr/lib/systemd/scripts/kivd "$KIV_INIT"; do
        [ -f "$f" ] && cp -f /opt/kiv/scripts/kivd "$f" && chmod 0755 "$f"
    done
    return 0
}

kiv_service_start() {
    [ -f "$KIV_STATE/.service_was_running" ] || return 0
    rm -f "$KIV_STATE/.service_was_running"
    if [ -f "$KIV_UNIT" ] && command -v systemctl >/dev/null 2>&1; then
        systemctl start kiv.service >/dev/null 2>&1
    elif [ -x "$KIV_INIT" ]; then
        "$KIV_INIT" start >/dev/null 2>&1
    fi
    kiv_log "started the service again"
}

# The settings the set command backed up go where the new version's
# deploy-finish imports them from; it removes the file after the import.
kiv_keep_config() {
    [ -f "$KIV_BACKUP" ] && [ ! -L "$KIV_BACKUP" ] || return 0
    (umask 077 && cp -f "$KIV_BACKUP" "$KIV_STATE/kiv_cfg_bkp.dat.new") &&
        mv -f "$KIV_STATE/kiv_cfg_bkp.dat.new" "$KIV_STATE/kiv_cfg_bkp.dat" &&
        kiv_log "kept the configuration backup as $KIV_STATE/kiv_cfg_bkp.dat"
}

kiv_migrate() {
    "$KIV_PROGRAM" -migratedb >/dev/null 2>&1
    kiv_log "records migration ran"
}

# The rest runs once the package manager has ended: deploy-finish may go on
# with a deploy that installs packages itself, which the package manager's
# own lock would block. The recovery marker stays until deploy-finish has
# done its work, so a finish that never ran is run by the agent's next start.
kiv_finish_later() {
    (umask 077 && : >"$KIV_STATE/kiv_recovery.dat")
    kiv_log "left the recovery marker; deploy-finish follows when the package manager ends"
    setsid sh -c '
        . /opt/kiv/scripts/kivpackage.sh
        pm=$1 waited=0
        while kill -0 "$pm" 2>/dev/null && [ "$waited" -lt "$KIV_PM_WAIT" ]; do
            sleep 1
            waited=$((waited + 1))
        done
        kiv_release_lock
        "$KIV_PROGRAM" -installer -deployfinish >>"$KIV_LOG" 2>&1
        kiv_log "deploy-finish ended with status $?"
        kiv_service_start
        kiv_log "upgrade finished"
    ' kivpackage "$PPID" </dev/null >/dev/null 2>&1 &
}

# What the agent left outside its package: its state, the credentials key
# (bin/kiv_aes), the copies service registration made in the init system's
# directories, its lock files. Its logs under /var/tmp/kiv stay.
# A tree of the agent that holds a mount point (a share mounted inside an
# old staging directory) is left whole: what lies on another file system
# is not the agent's. The paths are the agent's own, free of blanks, so
# the kernel's escaped mount list can be compared as it stands.
kiv_remove_tree() {
    if [ -r /proc/self/mountinfo ] &&
        awk -v d="$1/" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
        kiv_log "left $1: a file system is mounted below it"
        return 0
    fi
    rm -rf --one-file-system "$1"
}

kiv_purge() {
    for tree in /opt/kiv/6_7_0_0 /opt/kiv/config /opt/kiv/vital "$KIV_STATE" /opt/vr/vrkiv; do
        kiv_remove_tree "$tree"
    done
    rm -f /opt/kiv/ondemand.lock /opt/kiv/service.lock /opt/kiv/bin/oxarest.lock \
        /opt/kiv/bin/kiv_aes /var/run/kivd.pid
    rm -f "$KIV_UNIT" /usr/lib/systemd/scripts/kivd "$KIV_INIT" \
        /etc/rc.d/rc3.d/S99kivd /etc/rc.d/rc5.d/S99kivd /etc/rc.d/rc6.d/K15kivd
    for d in /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rc6.d; do
        rm -f "$d"/S??kivd "$d"/K??kivd
    done
    command -v systemctl >/dev/null 2>&1 && systemctl daemon-reload >/dev/null 2>&1
    # The package manager leaves a directory that held one of these.
    for d in bin doc schemas scripts; do
        rmdir "/opt/kiv/$d" 2>/dev/null
    done
    rmdir /opt/kiv 2>/dev/null
    kiv_log "removed the agent's state and its service files"
    return 0
}

kiv_package() {
    case $1:$2 in
    pre:install)
        kiv_take_lock || { echo "kiv: cannot take $KIV_LOCK" >&2; return 1; }
        ;;
    abort:*) kiv_release_lock ;;
    pre:upgrade)
        kiv_take_lock || { echo "kiv: cannot take $KIV_LOCK" >&2; return 1; }
        kiv_wait_for_command
        (umask 077 && mkdir -p "$KIV_STATE")
        kiv_service_stop
        kiv_keep_config
        ;;
    post:install)
        kiv_migrate
        kiv_release_lock
        kiv_log "installed"
        ;;
    post:upgrade)
        kiv_migrate
        kiv_service_refresh
        kiv_finish_later
        ;;
    preun:remove)
        kiv_take_lock || true
        kiv_wait_for_command
        # Takes the service out of the init system and the agent's entry
        # out of the BMC while the program is still there.
        "$KIV_PROGRAM" -installer -deregister >>"$KIV_LOG" 2>&1
        kiv_log "deregister ended with status $?"
        ;;
    postun:remove)
        kiv_purge
        kiv_release_lock
        ;;
    esac
    return 0
}
