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
# What a removal takes: "all" (an rpm's erase) or "state" (a deb's remove,
# which keeps the settings until the purge). The build sets it.
KIV_REMOVES=${KIV_REMOVES:-all}
KIV_INIT=/etc/init.d/kivd
# How long the deferred finish waits for the package manager to end (s).
KIV_PM_WAIT=${KIV_PM_WAIT:-3600}
# How long a step waits for another holder of the installer lock (s): an
# upgrade's finish, which may go on with a deploy.
KIV_LOCK_WAIT=${KIV_LOCK_WAIT:-1200}
# How long the removal waits for the service to stop (s).
KIV_STOP_WAIT=${KIV_STOP_WAIT:-120}

# The program's own rule for its log directory: root's, 0700 and no
# link; anything else there may be another user's, who could point the
# log at a file of root's. Then the lines go to the package manager's
# output and the system log instead.
kiv_log_dir_ok() {
    [ -d "$KIV_LOG_DIR" ] || [ -L "$KIV_LOG_DIR" ] || [ -e "$KIV_LOG_DIR" ] ||
        (umask 077 && mkdir "$KIV_LOG_DIR") 2>/dev/null
    [ -d "$KIV_LOG_DIR" ] && [ ! -L "$KIV_LOG_DIR" ] &&
        [ "$(stat -c '%u %a' "$KIV_LOG_DIR" 2>/dev/null)" = "0 700" ]
}

# The log, when it may be written: no link, no other kind of file. In a
# directory only root can write to nothing can replace it between this
# check and the write.
kiv_log_file() {
    kiv_log_dir_ok || return 1
    if [ -L "$KIV_LOG" ] || { [ -e "$KIV_LOG" ] && [ ! -f "$KIV_LOG" ]; }; then
        return 1
    fi
    (umask 077 && : >>"$KIV_LOG") 2>/dev/null || return 1
    echo "$KIV_LOG"
}

kiv_log() {
    kiv_line="$(date '+%Y-%m-%d %H:%M:%S') kiv-package: $*"
    if kiv_out=$(kiv_log_file); then
        printf '%s\n' "$kiv_line" >>"$kiv_out" 2>/dev/null && return 0
    fi
    printf '%s (%s refused: not root'"'"'s private directory)\n' "$kiv_line" "$KIV_LOG_DIR" >&2
    command -v logger >/dev/null 2>&1 && logger -t kiv-package -- "$*" 2>/dev/null
    return 0
}

# Runs the agent with its output in the log, or on standard error when the
# log is refused.
kiv_run_logged() {
    if kiv_out=$(kiv_log_file); then
        "$@" </dev/null >>"$kiv_out" 2>&1
    else
        "$@" </dev/null >&2
    fi
}

# The lock that holds every other command of the agent back while files
# are replaced. It holds the pid of what its holder's life is bound to
# (the package manager, then the finish after an upgrade); a step removes
# it only when it is still the one it made. A link or a file that is not
# root's is no lock to the program either: it goes (rm never follows a
# link) and the new file is made with O_EXCL by noclobber. A live
# holder's lock is waited for, up to KIV_LOCK_WAIT seconds.
kiv_lock_holder() {
    [ -f "$KIV_LOCK" ] && [ ! -L "$KIV_LOCK" ] &&
        [ "$(stat -c %u "$KIV_LOCK" 2>/dev/null)" = 0 ] || return 1
    kiv_holder=$(head -n 1 "$KIV_LOCK" 2>/dev/null | tr -dc 0-9)
    [ -n "$kiv_holder" ] && kill -0 "$kiv_holder" 2>/dev/null
}

kiv_take_lock() {
    kiv_owner=$1 kiv_waited=0
    while kiv_lock_holder && [ "$kiv_holder" != "$kiv_owner" ]; do
        if [ "$kiv_waited" -ge "$KIV_LOCK_WAIT" ]; then
            kiv_log "$KIV_LOCK is still held by process $kiv_holder"
            return 1
        fi
        [ "$kiv_waited" = 0 ] && kiv_log "waiting for process $kiv_holder, which holds $KIV_LOCK"
        sleep 1
        kiv_waited=$((kiv_waited + 1))
    done
    if [ -e "$KIV_LOCK" ] || [ -L "$KIV_LOCK" ]; then
        kiv_log "removing a stale $KIV_LOCK ($(stat -c '%F, uid %u' "$KIV_LOCK" 2>/dev/null))"
        rm -f "$KIV_LOCK" || return 1
    fi
    (umask 077 && set -C && echo "$kiv_owner" >"$KIV_LOCK") 2>/dev/null || return 1
    kiv_log "took $KIV_LOCK for process $kiv_owner"
}

# The lock passes from the package manager to the finish that outlives it.
kiv_pass_lock() {
    kiv_lock_holder && [ "$kiv_holder" = "$1" ] || return 1
    echo "$2" >"$KIV_LOCK" && kiv_log "passed $KIV_LOCK to process $2"
}

kiv_release_lock() {
    if kiv_lock_holder && [ "$kiv_holder" = "$1" ]; then
        rm -f "$KIV_LOCK"
        kiv_log "released $KIV_LOCK"
    fi
    return 0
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
# The finish holds the installer lock until it has ended, so a removal
# waits for it.
kiv_finish_later() {
    (umask 077 && : >"$KIV_STATE/kiv_recovery.dat")
    kiv_log "left the recovery marker; deploy-finish follows when the package manager ends"
    setsid sh -c '
        . /opt/kiv/scripts/kivpackage.sh
        pm=$1 waited=0
        kiv_pass_lock "$pm" $$ || kiv_take_lock $$ || kiv_log "the finish runs without $KIV_LOCK"
        while kill -0 "$pm" 2>/dev/null && [ "$waited" -lt "$KIV_PM_WAIT" ]; do
            sleep 1
            waited=$((waited + 1))
        done
        kiv_run_logged "$KIV_PROGRAM" -installer -deployfinish
        kiv_log "deploy-finish ended with status $?"
        kiv_service_start
        kiv_release_lock $$
        kiv_log "upgrade finished"
    ' kivpackage "$PPID" </dev/null >/dev/null 2>&1 &
}

# The service's pid when a process of the agent runs as the service: the
# pid file's when it names one, else any such process.
kiv_is_service() {
    case $(readlink "/proc/$1/exe" 2>/dev/null) in
    "$KIV_PROGRAM" | "$KIV_PROGRAM (deleted)") ;;
    *) return 1 ;;
    esac
    tr '\000' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qiF /svc
}

kiv_service_pid() {
    kiv_pid=$(head -n 1 /var/run/kivd.pid 2>/dev/null | tr -dc 0-9)
    if [ -n "$kiv_pid" ] && kiv_is_service "$kiv_pid"; then
        echo "$kiv_pid"
        return 0
    fi
    for kiv_proc in /proc/[0-9]*; do
        kiv_pid=${kiv_proc#/proc/}
        [ "$kiv_pid" != $$ ] && kiv_is_service "$kiv_pid" && echo "$kiv_pid" && return 0
    done
    return 1
}

# Before anything is removed the service ends: through systemd or the init
# script while they know it, else by its signal (SIGUSR1: it ends its step,
# deletes its pid file and exits). A service that outlives the wait keeps
# the package: removing the files under it would leave it running with
# nothing to stop it.
kiv_stop_for_removal() {
    kiv_service_pid >/dev/null || return 0
    if [ -f "$KIV_UNIT" ] && command -v systemctl >/dev/null 2>&1; then
        systemctl stop kiv.service >/dev/null 2>&1
    fi
    for kiv_script in "$KIV_INIT" /usr/lib/systemd/scripts/kivd /opt/kiv/scripts/kivd; do
        kiv_service_pid >/dev/null || break
        [ -x "$kiv_script" ] && "$kiv_script" stop >/dev/null 2>&1
    done
    kiv_waited=0
    while pid=$(kiv_service_pid); do
        if [ "$kiv_waited" -ge "$KIV_STOP_WAIT" ]; then
            kiv_log "the service (pid $pid) did not stop"
            return 1
        fi
        [ "$kiv_waited" = 0 ] && kill -USR1 "$pid" 2>/dev/null
        sleep 1
        kiv_waited=$((kiv_waited + 1))
    done
    kiv_log "stopped the service for the removal"
}

# The staging directory goes only when it is the agent's own: the default
# one, or one holding the agent's marker; never across a mount.
kiv_remove_staging() {
    for kiv_dir in "$@"; do
        [ -d "$kiv_dir" ] && [ ! -L "$kiv_dir" ] || continue
        if [ "$kiv_dir" != "$KIV_LOG_DIR/stagingdirectory" ] &&
            ! { [ -f "$kiv_dir/.kiv-staging" ] && [ ! -L "$kiv_dir/.kiv-staging" ] &&
                [ "$(stat -c %u "$kiv_dir/.kiv-staging")" = 0 ]; }; then
            kiv_log "kept $kiv_dir: not a staging directory of this agent"
            continue
        fi
        if awk -v d="$kiv_dir/" 'index($5 "/", d) == 1 { f = 1 } END { exit !f }' \
            /proc/self/mountinfo 2>/dev/null; then
            kiv_log "kept $kiv_dir: a file system is mounted below it"
            continue
        fi
        rm -rf --one-file-system -- "$kiv_dir" && kiv_log "removed the staging directory $kiv_dir"
    done
}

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
    rm -rf --one-file-system -- "$1"
}

# What the agent made outside the package's files, from the list the
# build puts before this file (KIV_FILES: "remove PATH" goes at every
# removal, "purge PATH" only when the settings go too: a deb's purge, an
# rpm's erase). A path that ends in "/" is a tree, "rmdir" lines go when
# empty. No removal crosses a mount or follows a link.
kiv_remove_listed() {
    kiv_what=$1
    printf '%s\n' "$KIV_FILES" | while read -r kiv_when kiv_path; do
        [ "$kiv_when" = "$kiv_what" ] || continue
        for kiv_one in $kiv_path; do
            case $kiv_one in
            */) kiv_one=${kiv_one%/} ;;
            esac
            if [ "$kiv_what" = rmdir ]; then
                [ -d "$kiv_one" ] && [ ! -L "$kiv_one" ] && rmdir -- "$kiv_one" 2>/dev/null
            elif [ -L "$kiv_one" ]; then
                rm -f -- "$kiv_one"
            elif [ -e "$kiv_one" ]; then
                kiv_remove_tree "$kiv_one"
            fi
        done
    done
    return 0
}

kiv_purge() {
    kiv_remove_listed remove
    [ "$1" = all ] && kiv_remove_listed purge
    kiv_remove_staging /var/tmp/kiv/stagingdirectory /opt/vr/vrkiv/stagingdirectory
    kiv_remove_listed rmdir
    command -v systemctl >/dev/null 2>&1 && systemctl daemon-reload >/dev/null 2>&1
    if [ "$1" = all ]; then
        kiv_log "removed the agent's state, settings, credentials and service files"
    else
        kiv_log "removed the agent's state and service files; kept its settings, credentials and backups"
    fi
    return 0
}

kiv_package() {
    case $1:$2 in
    pre:install)
        kiv_take_lock "$PPID" || { echo "kiv: cannot take $KIV_LOCK" >&2; return 1; }
        ;;
    abort:*) kiv_release_lock "$PPID" ;;
    pre:upgrade)
        kiv_take_lock "$PPID" || { echo "kiv: cannot take $KIV_LOCK" >&2; return 1; }
        kiv_wait_for_command
        (umask 077 && mkdir -p "$KIV_STATE")
        kiv_service_stop
        kiv_keep_config
        ;;
    post:install)
        kiv_migrate
        kiv_release_lock "$PPID"
        kiv_log "installed"
        ;;
    post:upgrade)
        kiv_migrate
        kiv_service_refresh
        kiv_finish_later
        ;;
    preun:remove)
        if ! kiv_take_lock "$PPID"; then
            echo "kiv: an installer step still holds $KIV_LOCK (process $kiv_holder); nothing was removed, retry later" >&2
            return 1
        fi
        kiv_wait_for_command
        # A finish that never completed is not resumed now: with its marker
        # the deregister would be refused while the service runs.
        if [ -f "$KIV_STATE/kiv_recovery.dat" ]; then
            rm -f "$KIV_STATE/kiv_recovery.dat"
            kiv_log "dropped the recovery marker of an unfinished upgrade"
        fi
        # Takes the service out of the init system and the agent's entry
        # out of the BMC while the program is still there. Its status tells
        # how the BMC step went; whether the service still runs is looked at
        # apart.
        kiv_run_logged "$KIV_PROGRAM" -installer -deregister
        kiv_status=$?
        kiv_log "deregister ended with status $kiv_status"
        [ "$kiv_status" = 0 ] ||
            echo "kiv: the BMC may still list this agent (deregister ended with status $kiv_status; see $KIV_LOG): remove its provider entry on the BMC" >&2
        kiv_run_logged "$KIV_PROGRAM" -installer -clearstaging
        if ! kiv_stop_for_removal; then
            kiv_release_lock "$PPID"
            echo "kiv: the service (pid $pid) did not stop; nothing was removed, stop it and retry" >&2
            return 1
        fi
        ;;
    postun:remove | postun:purge)
        kiv_purge "$KIV_REMOVES"
        kiv_release_lock "$PPID"
        ;;
    postun:purge-settings)
        kiv_remove_listed purge
        kiv_remove_listed rmdir
        kiv_log "removed the agent's settings, credentials and backups"
        ;;
    esac
    return 0
}
