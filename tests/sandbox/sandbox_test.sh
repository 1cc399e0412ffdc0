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

    # Without --lsmod the stub prints only the header; statuses default to 0.
    out=$(sbx --record "$WORK/rec2" bash -c 'lsmod; systemctl stop x; echo $?') || fail "default stubs failed"
    expect_eq "default stubs" "Module                  Size  Used by"$'\n0' "$out"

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
    local build=$WORK/build
    mkdir -p "$build/bin" "$WORK/schemas/sub"
    cp "$KIV_BUILD_DIR/bin/kiv-syslogsink" "$build/bin/"
    printf '#!/bin/sh\necho "fake-kiv $*"\n' >"$build/bin/kiv"
    printf '#!/bin/sh\necho fake-kivd\n' >"$build/bin/kivd"
    chmod 0644 "$build/bin/kivd"
    echo "fixture-$TOK" >"$WORK/fixture.txt"
    echo "schema-$TOK" >"$WORK/schemas/sub/a.json"

    local out
    out=$(sbx --build "$build" \
        --install "$WORK/fixture.txt:/opt/kiv/etc/fixture.txt" \
        --install "$WORK/schemas:/opt/kiv/schemas" \
        bash -c '
        /opt/kiv/bin/kiv hello
        /opt/kiv/bin/kivd
        ls /opt/kiv/bin | tr "\n" " "; echo
        stat -c "%a %n" /opt/kiv/vital /opt/kiv/vital/kiv.conf
        cmp /opt/kiv/vital/kiv.conf '"$REPO/sim/kiv.conf"' && echo conf-same
        cat /opt/kiv/etc/fixture.txt /opt/kiv/schemas/sub/a.json
        echo "$KIV_SIM_RECORD"; pwd') || fail "install probe failed"
    local want
    want="fake-kiv hello
fake-kivd
kiv kivd 
700 /opt/kiv/vital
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

name=${1:-}
declare -F "case_$name" >/dev/null || { echo "usage: $0 CASE" >&2; exit 2; }
[[ -x $KIV_BUILD_DIR/bin/kiv-syslogsink ]] || fail "$KIV_BUILD_DIR/bin/kiv-syslogsink not built"
"case_$name"
echo "PASS: $name"
