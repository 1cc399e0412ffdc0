#!/bin/bash
# Checks of sim/sandbox. Usage: sandbox_test.sh CASE (one CTest test per case).
# Needs root and a built kiv-syslogsink under $KIV_BUILD_DIR/bin.

set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
SANDBOX=$REPO/sim/sandbox
export KIV_BUILD_DIR=${KIV_BUILD_DIR:-$REPO/build/test}
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3

if ((EUID != 0)); then
    echo "SKIP: needs root"
    exit 77
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kiv-sbx-test.XXXXXX")
TOK=kivsbx$$x$RANDOM
MARKERS=()
cleanup() {
    local p
    for p in "${MARKERS[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expect_eq() { # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# Waits up to 30 s for a file; sandboxes start in about a second.
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    fail "timed out waiting for $1"
}

# Refuses to go on unless the shell is inside a sandbox, so a broken runner
# cannot make a case write to the host's fixed paths.
GUARD='[ "$(cat /proc/1/comm)" = tini ] && [ -d /run/kiv-sim ] && [ "$(ip -o link | wc -l)" = 1 ] ||
    { echo "not in a sandbox" >&2; exit 99; }'

# Cases run in their own directory under /tmp: the sandbox binds it in at the
# same path, so it is shared with the host.
cd "$WORK"
sbx() {
    "$SANDBOX" "$@"
}

# Host mounts added since BEFORE that a sandbox could be to blame for: any
# overlay, anything on the paths the sandbox mounts over, anything naming
# this case's files. Other areas' tests may mount elsewhere meanwhile.
suspect_mounts() { # BEFORE
    comm -13 <(sort <<<"$1") <(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS | sort) |
        grep -E -e "$WORK" -e ' overlay ' \
            -e '^(/|/tmp|/var/tmp|/run|/var/run|/dev|/dev/shm|/dev/pts|/dev/log|/proc|/sys|/opt|/opt/kiv|/etc/issue|/etc/os-release) ' ||
        true
}

# ------------------------------------------------------------------ cases

case_isolation() {
    local dirs=(/opt/kiv /opt/kiv/bin /var/tmp/kiv /var/run /dev /dev/shm /tmp /etc /root)
    local before_var_tmp_kiv=no
    [[ -e /var/tmp/kiv ]] && before_var_tmp_kiv=yes
    sbx bash -c "$GUARD
        for d in ${dirs[*]}; do
            mkdir -p \$d && echo inside >\$d/$TOK || exit 1
            [ \"\$(cat \$d/$TOK)\" = inside ] || exit 1
        done
        mkdir /dev/vroxa-$TOK && touch /dev/vroxa-$TOK/d0ccb0 || exit 1
        [ -f /run/$TOK ] || exit 1" || fail "writes inside failed"
    local d
    for d in "${dirs[@]}"; do
        [[ ! -e $d/$TOK ]] || fail "$d/$TOK leaked to the host"
    done
    [[ ! -e /run/$TOK ]] || fail "/run/$TOK leaked to the host"
    [[ ! -e /dev/vroxa-$TOK ]] || fail "/dev/vroxa-$TOK leaked to the host"
    [[ ! -e /opt/kiv ]] || fail "/opt/kiv appeared on the host"
    [[ $before_var_tmp_kiv == yes || ! -e /var/tmp/kiv ]] || fail "/var/tmp/kiv appeared on the host"

    # The scratch areas are the sandbox's own, not the overlay's view of the
    # host's (a private /dev/shm keeps named semaphores per sandbox).
    local fs
    fs=$(sbx bash -c 'stat -f -c %T /tmp /var/tmp /run /var/run/ /dev /dev/shm | tr "\n" " "') ||
        fail "stat failed"
    expect_eq "scratch filesystems" "tmpfs tmpfs tmpfs tmpfs tmpfs tmpfs " "$fs"

    # Each sandbox starts from the host's state, not from an earlier sandbox's.
    sbx bash -c "$GUARD
        for d in ${dirs[*]}; do [ ! -e \$d/$TOK ] || exit 1; done" ||
        fail "a second sandbox saw the first one's files"
}

case_processes() {
    sleep "4242.$$" &
    MARKERS+=($!)
    local out
    out=$(sbx ps -eo pid=,comm=,args=) || fail "ps failed"
    echo "$out"
    grep -q "4242\.$$" <<<"$out" && fail "ps inside sees a host process"
    expect_eq "PID 1" tini "$(awk '$1 == 1 {print $2}' <<<"$out")"
    local comm
    while read -r _ comm _; do
        case $comm in
        tini | bash | kiv-syslogsink | ps) ;;
        *) fail "unexpected process inside: $comm" ;;
        esac
    done <<<"$out"
    (($(wc -l <<<"$out") <= 5)) || fail "more processes than tini, runner, listener and ps"

    # /proc/<pid> holds only the sandbox's: tini, runner, listener, this shell.
    out=$(sbx bash -c 'echo /proc/[0-9]*') || fail "listing /proc failed"
    expect_eq "/proc entries" 4 "$(wc -w <<<"$out")"
    [[ " $out " == *" /proc/1 "* ]] || fail "/proc/1 missing: $out"
}

SERVER='import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
open(sys.argv[3], "w").close()
while True:
    c, _ = s.accept()
    c.sendall(sys.argv[2].encode())
    c.close()'
CLIENT='import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), 5)
print(s.recv(100).decode())'

case_loopback_ports() {
    local port=47011
    peer_script() { # NAME PEER
        cat <<EOF
$GUARD
w() { for i in \$(seq 300); do [ -e "\$1" ] && return 0; sleep 0.1; done; echo "timeout \$1" >&2; exit 1; }
$PY -c '$SERVER' $port $1 $WORK/$1.up & srv=\$!
w $WORK/$1.up
w $WORK/$2.up
got=\$($PY -c '$CLIENT' 127.0.0.1 $port)
[ "\$got" = $1 ] || { echo "$1 got answer [\$got]" >&2; exit 1; }
touch $WORK/$1.done
w $WORK/host.ok
kill \$srv
EOF
    }
    sbx bash -c "$(peer_script A B)" &
    local a=$!
    sbx bash -c "$(peer_script B A)" &
    local b=$!
    wait_for "$WORK/A.done"
    wait_for "$WORK/B.done"
    # Both servers are up now; neither is on the host's loopback.
    [[ -z $(ss -Hltn "sport = :$port") ]] || fail "a sandbox server listens on the host"
    touch "$WORK/host.ok"
    wait "$a" || fail "sandbox A failed"
    wait "$b" || fail "sandbox B failed"
}

case_reaping() {
    # The grandchild's parent exits at once, so it is reparented to PID 1;
    # when it then exits, only a reaping PID 1 keeps it off the process table.
    sbx bash -c "$GUARD"'
        ( sh -c "while [ ! -e /tmp/go ]; do sleep 0.05; done" & echo $! >/tmp/gc.pid )
        gc=$(cat /tmp/gc.pid)
        ppid=$(ps -o ppid= -p "$gc" | tr -d " ")
        [ "$ppid" = 1 ] || { echo "grandchild parent is [$ppid], not PID 1" >&2; exit 1; }
        touch /tmp/go
        for i in $(seq 200); do
            st=$(ps -o stat= -p "$gc") || exit 0
            sleep 0.05
        done
        echo "grandchild still listed with state $st" >&2
        exit 1' || fail "detached grandchild not reaped"
}

case_network() {
    {
        echo "$GUARD"
        cat <<EOF
ip -o link | awk -F': ' '{print \$2}' | tr '\n' ' '; echo
ip route get 192.0.2.1 2>&1 && echo ROUTED
ip route get 10.0.0.1 2>&1 && echo ROUTED
$PY -c '
import socket
s = socket.socket(); s.bind(("127.0.0.2", 0)); s.listen()
c = socket.create_connection(s.getsockname(), 5); a, _ = s.accept()
c.sendall(b"loop-ok"); print(a.recv(10).decode())'
EOF
    } >"$WORK/net.sh"
    local out
    out=$(sbx bash "$WORK/net.sh") || fail "network probe failed"
    echo "$out"
    expect_eq "interfaces" "lo " "$(sed -n 1p <<<"$out")"
    [[ $out != *ROUTED* ]] || fail "an outside address has a route"
    expect_eq "unreachable messages" 2 "$(grep -c unreachable <<<"$out")"
    grep -qx loop-ok <<<"$out" || fail "loopback does not work"
}

case_stubs() {
    local rec=$WORK/rec lsmod=$WORK/lsmod.txt
    printf 'Module                  Size  Used by\nkivfake               16384  0\n' >"$lsmod"
    local host_shutdown host_systemctl
    host_shutdown=$(readlink /sbin/shutdown || echo none)
    host_systemctl=$(sha256sum </usr/bin/systemctl 2>/dev/null || echo none)

    # Table: command inside | its exit status | its stubs.log line.
    local table=(
        "/sbin/shutdown -r now|0|shutdown\t-r\tnow"
        "/usr/sbin/shutdown -h +5 'going down'|0|shutdown\t-h\t+5\tgoing down"
        "systemctl restart kivd|4|systemctl\trestart\tkivd"
        "/usr/bin/systemctl is-active '' \$'a\tb' 'c\\d'|4|systemctl\tis-active\t\ta\\\\tb\tc\\\\\\\\d"
        "/bin/systemctl \$'two\nlines'|4|systemctl\ttwo\\\\nlines"
        "reboot -f|7|reboot\t-f"
        "/usr/sbin/reboot|7|reboot"
        "/sbin/lsmod|0|lsmod"
        "lsmod|0|lsmod"
    )
    local script=$WORK/stubs.sh expected=$WORK/expected.log row cmd st line
    echo "$GUARD" >"$script"
    : >"$expected"
    for row in "${table[@]}"; do
        IFS='|' read -r cmd st line <<<"$row"
        echo "$cmd >/dev/null; echo \$?" >>"$script"
        printf "$line\n" >>"$expected"
    done
    cat >>"$script" <<'EOF'
for c in shutdown systemctl reboot lsmod; do
    grep -q 'records its argument vector' "$(command -v $c)" || echo "$c is not the stub"
done
lsmod
EOF
    echo lsmod >>"$expected"
    local out
    out=$(sbx --record "$rec" --stub-exit systemctl=4 --stub-exit reboot=7 --lsmod "$lsmod" \
        bash "$script") || fail "stub script failed"
    local want_status=""
    for row in "${table[@]}"; do
        IFS='|' read -r cmd st line <<<"$row"
        want_status+="$st"$'\n'
    done
    expect_eq "stub output" "$want_status$(cat "$lsmod")" "$out"
    diff -u "$expected" "$rec/stubs.log" || fail "stubs.log differs"

    # Without --lsmod the stub prints only the header; statuses default to 0,
    # and systemctl answers for a unit it does not have as systemctl does.
    out=$(sbx --record "$WORK/rec2" bash -c 'lsmod; systemctl stop x 2>/dev/null; echo $?; systemctl daemon-reload; echo $?') || fail "default stubs failed"
    expect_eq "default stubs" "Module                  Size  Used by"$'\n5\n0' "$out"
    # is-active prints the state, and with --quiet only answers the status.
    out=$(sbx --record "$WORK/rec3" bash -c 'systemctl is-active x.service; echo $?; systemctl is-active --quiet x.service; echo $?; systemctl -q is-active x.service; echo $?') ||
        fail "is-active failed"
    expect_eq "is-active" "inactive"$'\n3\n3\n3' "$out"

    expect_eq "host /sbin/shutdown" "$host_shutdown" "$(readlink /sbin/shutdown || echo none)"
    expect_eq "host systemctl" "$host_systemctl" "$(sha256sum </usr/bin/systemctl 2>/dev/null || echo none)"
}

case_syslog() {
    local rec=$WORK/rec
    sbx --record "$rec" bash -c "$GUARD
        logger -d -u /dev/log 'logger-$TOK' || exit 1
        $PY -c '
import syslog
syslog.openlog(\"kivtest\")
syslog.syslog(\"py-$TOK\")
syslog.syslog(\"nl-$TOK-a\\nb\")
for i in range(500):
    syslog.syslog(syslog.LOG_ERR, \"burst-$TOK-%d\" % i)
'" || fail "logging inside failed"
    local log=$rec/syslog.log
    grep -q "^<13>.*logger-$TOK\$" "$log" || fail "logger message missing"
    grep -q "^<14>.*kivtest.*: py-$TOK\$" "$log" || fail "python syslog message missing"
    grep -qF "nl-$TOK-a\\nb" "$log" || fail "embedded newline not kept on one line"
    # Sent just before the command ended: the listener drains before it stops.
    local got
    got=$(grep -o "burst-$TOK-[0-9]*\$" "$log" | sed 's/.*-//' | tr '\n' ' ' || true)
    expect_eq "burst" "$(seq -s ' ' 0 499) " "$got"
    expect_eq "line count" 503 "$(wc -l <"$log")"

    # Messages still queued when the command ends are recorded: hold the
    # listener so they are queued for certain.
    sbx --record "$rec" bash -c "$GUARD"'
        kill -STOP $(ps -C kiv-syslogsink -o pid=) || exit 1
        for i in 1 2 3 4 5; do logger -d -u /dev/log "held-'"$TOK"'-$i" || exit 1; done' ||
        fail "logging to a held listener failed"
    got=$(grep -o "held-$TOK-[0-9]\$" "$log" | tr '\n' ' ' || true)
    expect_eq "queued messages" "held-$TOK-1 held-$TOK-2 held-$TOK-3 held-$TOK-4 held-$TOK-5 " "$got"
}

case_os_identity() {
    local issue=$WORK/issue osr=$WORK/os-release
    printf 'Kiv Test OS 9.1 \\n \\l\n' >"$issue"
    printf 'NAME="Kiv Test Linux"\nID=kivtest\nVERSION_ID="9.1"\n' >"$osr"
    local f before=() after=()
    for f in /etc/issue /etc/os-release /usr/lib/os-release; do
        before+=("$(readlink "$f" || true):$(sha256sum <"$f")")
    done

    local out
    out=$(sbx --issue "$issue" --os-release "$osr" bash -c '
        cat /etc/issue; echo ---
        (. /etc/os-release; echo "$ID $VERSION_ID")
        (. /usr/lib/os-release; echo "$ID $VERSION_ID")') || fail "reading identity failed"
    expect_eq "identity inside" "$(cat "$issue")"$'\n---\nkivtest 9.1\nkivtest 9.1' "$out"

    # Without the options the host's identity shows through.
    out=$(sbx bash -c '. /etc/os-release; echo "$ID"') || fail "default identity failed"
    expect_eq "default identity" "$(. /etc/os-release; echo "$ID")" "$out"

    for f in /etc/issue /etc/os-release /usr/lib/os-release; do
        after+=("$(readlink "$f" || true):$(sha256sum <"$f")")
    done
    expect_eq "host identity files" "${before[*]}" "${after[*]}"
}

case_exit_status() {
    local table=("true:0" "exit 3:3" "exit 255:255" 'kill -KILL $$:137' 'kill -TERM $$:143' 'kill -INT $$:130')
    local row cmd want st
    for row in "${table[@]}"; do
        cmd=${row%:*} want=${row##*:}
        st=0
        sbx bash -c "$cmd" || st=$?
        expect_eq "status of '$cmd'" "$want" "$st"
    done
    st=0
    sbx no-such-command-$TOK 2>/dev/null || st=$?
    expect_eq "status of a missing command" 127 "$st"

    expect_eq "stdin passes through" "in-$TOK" "$(echo "in-$TOK" | sbx cat)"
}

case_install() {
    # A build tree of fakes: bin/ for the helpers, install-tree/ as the
    # build's DESTDIR install of the agent.
    local build=$WORK/build tree=$WORK/build/install-tree/opt/kiv
    mkdir -p "$build/bin" "$tree/bin" "$tree/scripts" "$WORK/schemas/sub"
    install -d -m 0700 "$tree/vital" "$tree/config"
    cp "$KIV_BUILD_DIR/bin/kiv-syslogsink" "$build/bin/"
    printf '#!/bin/sh\necho "fake-kiv $*"\n' >"$tree/bin/kiv"
    printf '#!/bin/sh\necho fake-kivd\n' >"$tree/scripts/kivd"
    chmod 0755 "$tree/bin/kiv" "$tree/scripts/kivd"
    echo "; the build's defaults" >"$tree/vital/kiv.conf"
    chmod 0600 "$tree/vital/kiv.conf"
    echo "fixture-$TOK" >"$WORK/fixture.txt"
    echo "schema-$TOK" >"$WORK/schemas/sub/a.json"

    local out
    out=$(sbx --build "$build" \
        --install "$WORK/fixture.txt:/opt/kiv/etc/fixture.txt" \
        --install "$WORK/schemas:/opt/kiv/schemas" \
        bash -c '
        /opt/kiv/bin/kiv hello
        /opt/kiv/scripts/kivd
        ls /opt/kiv/bin | tr "\n" " "; echo
        stat -c "%a %n" /opt/kiv/vital /opt/kiv/config /opt/kiv/vital/kiv.conf
        cmp /opt/kiv/vital/kiv.conf '"$REPO/sim/kiv.conf"' && echo conf-same
        cat /opt/kiv/etc/fixture.txt /opt/kiv/schemas/sub/a.json
        echo "$KIV_SIM_RECORD"; pwd') || fail "install probe failed"
    local want
    want="fake-kiv hello
fake-kivd
kiv 
700 /opt/kiv/vital
700 /opt/kiv/config
600 /opt/kiv/vital/kiv.conf
conf-same
fixture-$TOK
schema-$TOK
/run/kiv-sim
$WORK"
    expect_eq "install tree" "$want" "$out"

    # The settings file points the virtual NIC at loopback.
    grep -qx 'vnic_address=127.0.0.1' "$REPO/sim/kiv.conf" || fail "kiv.conf lacks vnic_address"
}

case_cleanup() {
    local scratch=$WORK/scratch mounts_before
    mkdir "$scratch"
    mounts_before=$(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS)

    # Normal end, with a detached child still running.
    KIV_SANDBOX_TMP=$scratch "$SANDBOX" bash -c "
        setsid sleep 3600.$$ >/dev/null 2>&1 </dev/null &
        touch $WORK/running
        while [ ! -e $WORK/release ]; do sleep 0.05; done" &
    local pid=$!
    wait_for "$WORK/running"
    expect_eq "host mounts while a sandbox runs" "" "$(suspect_mounts "$mounts_before")"
    [[ -n $(ls -A "$scratch") ]] || fail "scratch dir not where KIV_SANDBOX_TMP says"
    touch "$WORK/release"
    wait "$pid" || fail "sandbox failed"
    [[ -z $(ls -A "$scratch") ]] || fail "scratch left behind: $(ls -A "$scratch")"
    ! pgrep -f "sleep 3600\.$$" >/dev/null || fail "detached child outlived the sandbox"

    # Runner stopped by a signal half way.
    rm -f "$WORK/running" "$WORK/release"
    KIV_SANDBOX_TMP=$scratch "$SANDBOX" bash -c "
        setsid sleep 3601.$$ >/dev/null 2>&1 </dev/null &
        touch $WORK/running
        sleep 3602.$$" &
    pid=$!
    wait_for "$WORK/running"
    kill -TERM "$pid"
    local st=0
    wait "$pid" || st=$?
    expect_eq "status after SIGTERM" 143 "$st"
    [[ -z $(ls -A "$scratch") ]] || fail "scratch left behind after SIGTERM"
    ! pgrep -f "sleep 360[12]\.$$" >/dev/null || fail "sandbox processes outlived SIGTERM"
    expect_eq "host mounts afterwards" "" "$(suspect_mounts "$mounts_before")"
}

case_options() {
    local help opt
    help=$("$SANDBOX" --help) || fail "--help failed"
    for opt in --build --record --issue --os-release --lsmod --stub-exit --install --help; do
        grep -q -- "$opt" <<<"$help" || fail "--help does not mention $opt"
    done
    mkdir "$WORK/empty-build"
    local table=(
        "--no-such-option true"
        ""
        "--stub-exit nosuch=1 true"
        "--stub-exit systemctl=256 true"
        "--issue $WORK/missing true"
        "--install $WORK/missing:/opt/x true"
        "--build $WORK/empty-build true"
    )
    local row st
    for row in "${table[@]}"; do
        st=0
        # shellcheck disable=SC2086
        "$SANDBOX" $row >/dev/null 2>&1 || st=$?
        expect_eq "status of 'sandbox $row'" 125 "$st"
    done
}

# Host state the --os option must leave alone. Debian's rpm keeps its
# database in ~/.rpmdb and creates it on first use, so the test never runs
# rpm on the host.
os_host_state() {
    local p
    for p in /root/.rpmdb /var/lib/rpm /etc/rpm /etc/issue /etc/os-release /usr/lib/os-release; do
        if [[ -e $p || -L $p ]]; then
            echo "$p -> $(readlink "$p" || true)"
            find "$p" -type f -exec sha256sum {} + | sort
        else
            echo "$p absent"
        fi
    done
}

case_os_packages() {
    local before
    before=$(os_host_state)
    # Table: ID | package rpm -qf names | VERSION | RELEASE.
    local table=(
        "rhel8|redhat-release-8.4-0.1.el8_4.noarch|8.4|0.1.el8_4"
        "rhel6|redhat-release-server-6Server-6.10.0.el6.noarch|6Server|6.10.0.el6"
        "rhel5|redhat-release-5Server-5.11.0.2.noarch|5Server|5.11.0.2"
        "centos7|centos-release-7-9.2009.1.el7.centos.noarch|7|9.2009.1.el7.centos"
        "sles15|sles-release-15.4-1.1.noarch|15.4|1.1"
        "sles12|sles-release-12-1.2.noarch|12|1.2"
        "other|fedora-release-38-1.noarch|38|1"
    )
    local row id pkg ver rel out want
    for row in "${table[@]}"; do
        IFS='|' read -r id pkg ver rel <<<"$row"
        # The agent's two queries, then the /etc/issue fallback, the short
        # name, and the same query under another HOME (the database path
        # must not depend on it).
        out=$(sbx --os "$id" bash -c "$GUARD"'
            p=$(rpm -qf /etc/os-release) || exit 1
            echo "$p"
            rpm -q --qf "%{VERSION}\n%{RELEASE}\n" "$p" || exit 1
            rpm -qf /etc/issue /usr/lib/os-release || exit 1
            rpm -q --qf "%{NAME}\n" "${p%%-[0-9]*}" || exit 1
            mkdir /tmp/home && HOME=/tmp/home rpm -qf /etc/os-release || exit 1
            rpm -qf /etc/hostname >/dev/null 2>&1 && echo "hostname owned"
            rpm -qa | wc -l
            . /etc/os-release && echo "os-release $ID $VERSION_ID"
            head -n 1 /etc/issue') || fail "--os $id: queries failed"
        echo "$out"
        want="$pkg
$ver
$rel
$pkg
$pkg
${pkg%%-[0-9]*}
$pkg
1"
        expect_eq "--os $id rpm answers" "$want" "$(head -n 8 <<<"$out")"
        [[ $(sed -n 9p <<<"$out") == "os-release "?*" "?* ]] || fail "--os $id: os-release: $out"
        [[ -n $(sed -n 10p <<<"$out") ]] || fail "--os $id: empty /etc/issue"
    done
    expect_eq "host rpm database and identity files" "$before" "$(os_host_state)"
}

case_os_files() {
    local before
    before=$(os_host_state)
    # Table: ID | ID in /etc/os-release | VERSION_ID | first line of /etc/issue.
    local table=(
        "ubuntu2004|ubuntu|20.04|Ubuntu 20.04.6 LTS \\n \\l"
        "rhel8|rhel|8.4|\\S"
        "rhel6|rhel|6.10|Red Hat Enterprise Linux Server release 6.10 (Santiago)"
        "centos7|centos|7|\\S"
        "sles15|sles|15.4|Welcome to SUSE Linux Enterprise Server 15 SP4  (x86_64) - Kernel \\r (\\l)."
        "other|fedora|38|\\S"
    )
    local row id osid vid issue out
    for row in "${table[@]}"; do
        IFS='|' read -r id osid vid issue <<<"$row"
        out=$(sbx --os "$id" bash -c "$GUARD"'
            head -n 1 /etc/issue
            (. /etc/os-release; echo "$ID $VERSION_ID")
            cmp /etc/os-release /usr/lib/os-release && echo same
            [ ! -L /etc/os-release ] || echo link') || fail "--os $id: reading identity failed"
        expect_eq "--os $id identity" "$issue"$'\n'"$osid $vid"$'\nsame' "$out"
    done

    # Ubuntu: the issue text the agent splits at blanks, and no package owns
    # the release file.
    out=$(sbx --os ubuntu2004 bash -c "$GUARD"'
        cat /etc/issue; rpm -qf /etc/os-release >/dev/null 2>&1; echo "rpm $?"') ||
        fail "--os ubuntu2004 failed"
    expect_eq "ubuntu /etc/issue" $'Ubuntu 20.04.6 LTS \\n \\l\n\nrpm 1' "$out"

    # debian12 is the host's own identity; --issue and --os-release win over
    # --os.
    local cmd='cat /etc/issue /etc/os-release /usr/lib/os-release | sha256sum'
    expect_eq "--os debian12" "$(bash -c "$cmd")" "$(sbx --os debian12 bash -c "$cmd")"
    printf 'Kiv issue %s\n' "$TOK" >"$WORK/issue"
    out=$(sbx --os sles12 --issue "$WORK/issue" bash -c '
        cat /etc/issue; . /etc/os-release; echo "$ID $VERSION_ID"; rpm -qf /etc/issue') ||
        fail "--os with --issue failed"
    expect_eq "--issue over --os" "Kiv issue $TOK"$'\nsles 12\nsles-release-12-1.2.noarch' "$out"
    expect_eq "host rpm database and identity files" "$before" "$(os_host_state)"
}

# Host paths the kernel fixtures cover; none may change.
kernel_host_state() {
    ls -la --time-style=+ /sys/block /sys/class /sys/firmware /proc/sys/dev 2>&1
    ls -d /dev/sr* /dev/kivsr* /proc/sys/dev/cdrom /sys/firmware/dmi /sys/class/dmi 2>&1 || true
    findmnt -n -o TARGET /proc/uptime 2>&1 || true
}

case_cdrom() {
    local before mounts_before
    before=$(kernel_host_state)
    mounts_before=$(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS)
    head -c 70000 /dev/urandom >"$WORK/sr0.img"
    printf 'second\0image\n' >"$WORK/sr1.img"
    local sums
    sums=$(sha256sum "$WORK"/sr*.img)
    # Table: NAME | VENDOR | MODEL | IMAGE | vendor file | model file.
    # "-" for no file; vendor 8 and model 16 characters, blank padded.
    local table=(
        "sr0|VRN|Virtual DVD-ROM|$WORK/sr0.img|VRN     |Virtual DVD-ROM "
        "sr1||CD-ROM DRIVE 16X|$WORK/sr1.img|        |CD-ROM DRIVE 16X"
        "sr2|-|-||-|-"
        "sr10|Oxa|x||Oxa     |x               "
    )
    local args=() row name vendor model image vf mf names=()
    for row in "${table[@]}"; do
        IFS='|' read -r name vendor model image vf mf <<<"$row"
        args+=(--cdrom "$name:$vendor:$model${image:+:$image}")
        names+=("$name")
    done
    local out=$WORK/out
    mkdir "$out"
    sbx "${args[@]}" bash -c "$GUARD"'
        out='"$out"'
        cp /proc/sys/dev/cdrom/info "$out/info"
        for n in '"${names[*]}"'; do
            mkdir "$out/$n"
            for f in vendor model; do
                [ ! -e /sys/block/$n/device/$f ] || cp /sys/block/$n/device/$f "$out/$n/"
            done
            stat -c "%F %s" /dev/$n >"$out/$n/dev"
            cp /dev/$n "$out/$n/image"
        done
        # The host'"'"'s block devices stay listed and readable.
        for l in '"$(cd /sys/block && echo *)"'; do
            [ -L /sys/block/$l ] && cat /sys/block/$l/size >/dev/null || echo "lost $l"
        done >"$out/host-links"
        echo "sr3:" >>/proc/sys/dev/cdrom/info && echo writable >"$out/writable"' ||
        fail "cdrom probe failed"

    local info
    info=$(cat "$out/info")
    expect_eq "info header" "CD-ROM information, Id: cdrom.c 3.20 2003/12/17" "$(sed -n 1p <<<"$info")"
    expect_eq "drive name line" "drive name:"$'\t\t'"sr0"$'\t'"sr1"$'\t'"sr2"$'\t'"sr10" \
        "$(grep '^drive name:' <<<"$info")"
    local line
    while IFS= read -r line; do
        [[ $line =~ ^(drive|Can|Reports)\ [^$'\t']*:$'\t'+[0-9]+$'\t'[0-9]+$'\t'[0-9]+$'\t'[0-9]+$ ]] ||
            fail "info line without one value per drive: [$line]"
    done < <(sed -n '4,$p' <<<"$info" | grep -v -e '^drive name:' -e '^$')
    (($(grep -c '^drive ' <<<"$info") >= 3)) || fail "too few drive lines: $info"

    for row in "${table[@]}"; do
        IFS='|' read -r name vendor model image vf mf <<<"$row"
        if [[ $vf == - ]]; then
            [[ ! -e $out/$name/vendor ]] || fail "$name: vendor file should be missing"
        else
            expect_eq "$name vendor file" "$vf"$'\nx' "$(cat "$out/$name/vendor"; echo x)"
        fi
        if [[ $mf == - ]]; then
            [[ ! -e $out/$name/model ]] || fail "$name: model file should be missing"
        else
            expect_eq "$name model file" "$mf"$'\nx' "$(cat "$out/$name/model"; echo x)"
        fi
        if [[ -n $image ]]; then
            expect_eq "/dev/$name" "regular file $(stat -c %s "$image")" "$(cat "$out/$name/dev")"
            cmp "$image" "$out/$name/image" || fail "/dev/$name does not hold $image"
        else
            expect_eq "/dev/$name" "regular empty file 0" "$(cat "$out/$name/dev")"
        fi
    done
    expect_eq "host block devices inside" "" "$(cat "$out/host-links")"
    [[ -e $out/writable ]] || fail "the drive list is not writable inside"

    # Without the option the kernel's own files show through.
    local plain
    plain=$(sbx bash -c '[ -e /proc/sys/dev/cdrom ] && echo cdrom; [ -e /dev/sr0 ] && echo sr0
        stat -f -c %T /sys/block /proc/sys/dev | tr "\n" " "') || fail "plain sandbox failed"
    expect_eq "without --cdrom" "sysfs proc " "$plain"

    expect_eq "images" "$sums" "$(sha256sum "$WORK"/sr*.img)"
    expect_eq "host kernel paths" "$before" "$(kernel_host_state)"
    expect_eq "host mounts afterwards" "" "$(suspect_mounts "$mounts_before")"
}

case_mount_wrapper() {
    command -v xorriso >/dev/null || fail "xorriso not installed"
    local mounts_before
    mounts_before=$(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS)
    mkdir -p "$WORK/isotree/sub"
    echo "a-$TOK" >"$WORK/isotree/a.txt"
    echo "b-$TOK" >"$WORK/isotree/sub/b.txt"
    xorriso -as mkisofs -quiet -R -J -V KIVTEST -o "$WORK/t.iso" "$WORK/isotree" 2>/dev/null ||
        fail "xorriso failed"
    # "CD001" where it belongs, but no file system: fuseiso itself refuses it.
    $PY -c 'import sys; b = bytearray(40000); b[32769:32774] = b"CD001"; open(sys.argv[1], "wb").write(b)' \
        "$WORK/fake.iso"
    local sum rec=$WORK/rec
    sum=$(sha256sum <"$WORK/t.iso")

    # Table, fields split at "@": command inside @ its exit status @ what it
    # prints @ its stubs.log lines (\n for a line break, \t for a tab).
    local table=(
        "mount /dev/sr0 /media/x@0@@mount\t/dev/sr0\t/media/x"
        "cat /media/x/a.txt /media/x/sub/b.txt@0@a-$TOK\nb-$TOK@"
        "mount | grep -F ' on /media/x ' | sed 's/relatime.*//'@0@/dev/sr0 on /media/x type fuse.fuseiso (ro,nosuid,nodev,@mount"
        "grep -c ' /media/x ' /proc/mounts@0@1@"
        "touch /media/x/new 2>/dev/null@1@@"
        "mount /dev/sr0 /media/x 2>&1@32@mount: /media/x: /dev/sr0 already mounted or mount point busy.@mount\t/dev/sr0\t/media/x"
        "umount /media/x@0@@umount\t/media/x"
        "ls -A /media/x@0@@"
        "mount | grep -c /media/x@1@0@mount"
        "mount -o ro,nosuid,nodev /dev/sr0 /media/x@0@@mount\t-o\tro,nosuid,nodev\t/dev/sr0\t/media/x"
        "findmnt -n -o FSTYPE,OPTIONS /media/x | cut -d, -f1-3@0@fuse.fuseiso ro,nosuid,nodev@"
        "cat /media/x/sub/b.txt@0@b-$TOK@"
        "umount /dev/sr0@0@@umount\t/dev/sr0"
        "umount /media/x 2>&1@32@umount: /media/x: not mounted.@umount\t/media/x"
        "umount /dev/sr0 2>&1@32@umount: /dev/sr0: not mounted.@umount\t/dev/sr0"
        "cmp /dev/sr0 $WORK/t.iso@0@@"
        "cd /media && mount -o ro /dev/sr0 'a b' && cd /@0@@mount\t-o\tro\t/dev/sr0\ta b"
        "cat '/media/a b/a.txt'@0@a-$TOK@"
        "umount '/media/a b'@0@@umount\t/media/a b"
        "mount $WORK/t.iso /media/x@0@@mount\t$WORK/t.iso\t/media/x"
        "cat /media/x/a.txt@0@a-$TOK@"
        "umount /media/x@0@@umount\t/media/x"
        "mount -o rw /dev/sr0 /media/x 2>&1@0@mount: /media/x: WARNING: source write-protected, mounted read-only.@mount\t-o\trw\t/dev/sr0\t/media/x"
        "touch /media/x/new 2>/dev/null@1@@"
        "umount /media/x@0@@umount\t/media/x"
        "mount /dev/sr1 /media/x 2>&1@32@mount: /media/x: no medium found on /dev/sr1.@mount\t/dev/sr1\t/media/x"
        "mount $WORK/missing.iso /media/x 2>/dev/null@32@@mount\t$WORK/missing.iso\t/media/x"
        "mount $WORK/fake.iso /media/x 2>/dev/null@32@@mount\t$WORK/fake.iso\t/media/x"
        "ls -A /media/x@0@@"
        "mount /dev/sr0 /media/none 2>&1@32@mount: /media/none: mount point does not exist.@mount\t/dev/sr0\t/media/none"
        "mount -o norock /dev/sr0 /media/x 2>/dev/null@32@@mount\t-o\tnorock\t/dev/sr0\t/media/x"
        "mount -t tmpfs -o size=1m busy /media/busy@0@@mount\t-t\ttmpfs\t-o\tsize=1m\tbusy\t/media/busy"
        "findmnt -rn -o SOURCE,FSTYPE /media/busy@0@busy tmpfs@"
        "mount /dev/sr0 /media/busy 2>/dev/null@32@@mount\t/dev/sr0\t/media/busy"
        "findmnt -rn -o SOURCE,FSTYPE /media/busy@0@busy tmpfs@"
        "umount /media/busy@0@@umount\t/media/busy"
        "mount | grep -c -e fuse.fuseiso -e /media/busy@1@0@mount"
        "mount /dev/sr0 /media/x@0@@mount\t/dev/sr0\t/media/x"
    )
    local script=$WORK/mount.sh want=$WORK/want.txt wantlog=$WORK/want.log row cmd st txt log
    {
        echo "$GUARD"
        echo 'for p in "$(command -v mount)" "$(command -v umount)" /bin/mount /usr/bin/mount /bin/umount; do'
        echo '    grep -q "records its argument vector" "$p" || echo "$p is not the wrapper"'
        echo 'done'
        echo 'mkdir -p /media/x /media/busy "/media/a b"'
    } >"$script"
    : >"$want"
    : >"$wantlog"
    for row in "${table[@]}"; do
        IFS='@' read -r cmd st txt log <<<"$row"
        printf '%s\n' "$cmd; echo \"=\$?\"" >>"$script"
        [[ -z $txt ]] || printf '%b\n' "$txt" >>"$want"
        echo "=$st" >>"$want"
        [[ -z $log ]] || printf '%b\n' "$log" >>"$wantlog"
    done
    # The last mount is left in place: the sandbox's end takes it down.
    local out
    out=$(sbx --record "$rec" --cdrom "sr0:VRN:Virtual DVD-ROM:$WORK/t.iso" --cdrom sr1:VRN:x \
        bash "$script") || fail "mount script failed"
    diff -u "$want" <(echo "$out") || fail "mount wrapper answers differ"
    diff -u "$wantlog" "$rec/stubs.log" || fail "stubs.log differs"

    ! pgrep -f "fuseiso.*$WORK" >/dev/null || fail "fuseiso outlived the sandbox"
    expect_eq "image" "$sum" "$(sha256sum <"$WORK/t.iso")"
    expect_eq "host mounts afterwards" "" "$(suspect_mounts "$mounts_before")"
    [[ -z $(findmnt -rn -t fuse.fuseiso) ]] || fail "a fuseiso mount is on the host"
}

# --vmedia: writable drive listings without any --cdrom drive, and FAT
# images served read-only by the mount wrapper through fusefat.
case_vmedia() {
    command -v mformat >/dev/null || fail "mtools not installed"
    local out mounts_before
    mounts_before=$(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS)
    if out=$(sbx --vmedia true 2>&1); then fail "--vmedia without --bmc was accepted"; fi
    [[ $out == *"--vmedia needs --bmc"* ]] || fail "--vmedia without --bmc: $out"

    echo "set-$TOK" >"$WORK/installset.json"
    "$REPO/sim/fixtures/make-floppy" "$WORK/f.img" "$WORK/installset.json" >/dev/null
    cat >"$WORK/vmedia.sh" <<EOF
$GUARD
[ ! -e /proc/sys/dev/cdrom/info ] || echo "a drive list without drives"
findmnt -n -o FSTYPE /proc/sys/dev; findmnt -n -o FSTYPE /sys/block
touch /proc/sys/dev/probe /sys/block/probe && echo writable
[ -n "\$(find /sys/block -maxdepth 1 -type l)" ] && echo links-kept
mkdir -p /media/usb0 && mount -o ro,nosuid,nodev $WORK/f.img /media/usb0; echo "=\$?"
cat /media/usb0/installset.json
mount | grep -c " on /media/usb0 type fuse.fusefat (ro,nosuid,nodev"
touch /media/usb0/new 2>/dev/null; echo "=\$?"
umount /media/usb0; echo "=\$?"
mount -t vfat $WORK/installset.json /media/usb0 2>/dev/null; echo "=\$?"
EOF
    out=$(sbx --bmc --vmedia bash "$WORK/vmedia.sh") || fail "vmedia script failed: $out"
    expect_eq "vmedia sandbox" "tmpfs
tmpfs
writable
links-kept
=0
set-$TOK
1
=1
=0
=32" "$out"
    ! pgrep -f "fusefat.*$WORK" >/dev/null || fail "fusefat outlived the sandbox"
    expect_eq "host mounts afterwards" "" "$(suspect_mounts "$mounts_before")"
}

case_firmware_uptime() {
    local before mounts_before rec=$WORK/rec
    before=$(kernel_host_state)
    mounts_before=$(findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS)
    # Any bytes do: NULs and high bytes must come through unchanged.
    printf '_SM3_\0\1\2\377%s\0' "$TOK" >"$WORK/dmi.bin"
    head -c 3000 /dev/urandom >>"$WORK/dmi.bin"
    local uuid=4c4c4544-0042-3510-8052-b4c04f4e3232
    mkdir -p "$rec"
    printf '3600.52 7000.10\n' >"$rec/uptime"
    printf 'b0070000-0000-4000-8000-000000000001\n' >"$rec/boot_id"

    # The inside reads, then waits for the host to rewrite the uptime file,
    # then rewrites it itself through the record dir.
    sbx --record "$rec" --smbios "$WORK/dmi.bin" --product-uuid "$uuid" --uptime "$rec/uptime" \
        --boot-id "$rec/boot_id" bash -c "$GUARD"'
        w() { for i in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done; exit 1; }
        out='"$WORK"'
        cmp /sys/firmware/dmi/tables/DMI '"$WORK/dmi.bin"' && echo same >$out/dmi
        stat -c "%a %U" /sys/firmware/dmi/tables/DMI /sys/class/dmi/id/product_uuid >$out/modes
        cat /sys/class/dmi/id/product_uuid >$out/uuid
        ls /sys/class >$out/classes
        cat /sys/class/net/lo/mtu >$out/mtu
        ip -o link show lo >/dev/null && echo ip-ok >$out/ip
        cat /proc/uptime >$out/up1
        cat /proc/sys/kernel/random/boot_id >$out/id1
        touch $out/read1; w $out/rewritten
        cat /proc/uptime >$out/up2
        cat /proc/sys/kernel/random/boot_id >$out/id2
        echo x 2>/dev/null >/proc/sys/kernel/random/boot_id && echo writable >$out/id-writable
        printf "5.25 9.50\n" >/run/kiv-sim/uptime
        cat /proc/uptime >$out/up3
        echo "1 1" 2>/dev/null >/proc/uptime && echo writable >$out/up-writable
        true' &
    local pid=$!
    wait_for "$WORK/read1"
    printf '12.00 20.00\n' >"$rec/uptime"
    printf 'b0070000-0000-4000-8000-000000000002\n' >"$rec/boot_id"
    touch "$WORK/rewritten"
    wait "$pid" || fail "firmware probe failed"

    expect_eq "DMI table" same "$(cat "$WORK/dmi" 2>/dev/null)"
    expect_eq "modes" $'400 root\n400 root' "$(cat "$WORK/modes")"
    expect_eq "product_uuid" "$uuid" "$(cat "$WORK/uuid")"
    expect_eq "classes" "$( (ls /sys/class; echo dmi) | sort)" "$(sort "$WORK/classes")"
    expect_eq "class links still work" "$(cat /sys/class/net/lo/mtu)" "$(cat "$WORK/mtu")"
    expect_eq "ip" ip-ok "$(cat "$WORK/ip")"
    expect_eq "uptime at start" "3600.52 7000.10" "$(cat "$WORK/up1")"
    expect_eq "uptime rewritten on the host" "12.00 20.00" "$(cat "$WORK/up2")"
    expect_eq "uptime rewritten inside" "5.25 9.50" "$(cat "$WORK/up3")"
    [[ ! -e $WORK/up-writable ]] || fail "/proc/uptime is writable inside"
    expect_eq "boot id at start" b0070000-0000-4000-8000-000000000001 "$(cat "$WORK/id1")"
    expect_eq "boot id rewritten on the host" b0070000-0000-4000-8000-000000000002 "$(cat "$WORK/id2")"
    [[ ! -e $WORK/id-writable ]] || fail "the boot id is writable inside"

    # Without the options the kernel's files show through.
    local plain
    plain=$(sbx bash -c '[ -e /sys/firmware/dmi ] && echo dmi; [ -e /sys/class/dmi ] && echo class-dmi
        findmnt -n /proc/uptime >/dev/null && echo uptime-mounted
        findmnt -n /proc/sys/kernel/random/boot_id >/dev/null && echo boot-id-mounted
        stat -f -c %T /sys/firmware /sys/class | tr "\n" " "') || fail "plain sandbox failed"
    expect_eq "without the options" "sysfs sysfs " "$plain"

    expect_eq "host kernel paths" "$before" "$(kernel_host_state)"
    expect_eq "host mounts afterwards" "" "$(suspect_mounts "$mounts_before")"
}

case_fixture_options() {
    local help opt
    help=$("$SANDBOX" --help) || fail "--help failed"
    for opt in --os --cdrom --smbios --product-uuid --uptime --boot-id rhel8 rhel6 rhel5 centos7 sles15 sles12 \
        other ubuntu2004 debian12 fuseiso; do
        grep -q -- "$opt" <<<"$help" || fail "--help does not mention $opt"
    done
    echo x >"$WORK/file"
    local table=(
        "--os nosuch"
        "--os rhel"
        "--cdrom sr0"
        "--cdrom sr0:VRN"
        "--cdrom :VRN:m"
        "--cdrom loop0:VRN:m"
        "--cdrom null:VRN:m"
        "--cdrom sr0:VRN:m --cdrom sr0:Oxa:m"
        "--cdrom sr0:VENDOR9ch:m"
        "--cdrom sr0:VRN:model-of-17-chars"
        "--cdrom sr0:VRN:m:$WORK/missing"
        "--cdrom sr0:VRN:m:$WORK"
        "--smbios $WORK/missing"
        "--uptime $WORK/missing"
        "--boot-id $WORK/missing"
    )
    local row st
    for row in "${table[@]}"; do
        st=0
        # shellcheck disable=SC2086
        "$SANDBOX" $row true >/dev/null 2>&1 || st=$?
        expect_eq "status of 'sandbox $row'" 125 "$st"
    done
    st=0
    "$SANDBOX" --product-uuid $'two\nlines' true >/dev/null 2>&1 || st=$?
    expect_eq "status of a two-line --product-uuid" 125 "$st"
    # The limits themselves are accepted.
    "$SANDBOX" --cdrom "sr0:VENDOR8c:model-16-chars-x" --product-uuid "" true ||
        fail "vendor of 8 and model of 16 characters refused"
}

name=${1:-}
declare -F "case_$name" >/dev/null || { echo "usage: $0 CASE" >&2; exit 2; }
[[ -x $KIV_BUILD_DIR/bin/kiv-syslogsink ]] || fail "$KIV_BUILD_DIR/bin/kiv-syslogsink not built"
"case_$name"
echo "PASS: $name"
