#!/bin/sh
# The agent's own log collection, run from the agent's program directory
# when no verified engine script is at hand: the engine's logs, with
# "-kivlogs" the agent's log files, with "--debuglogdir DIR" that directory,
# packed into one archive in the working directory whose name is printed.
# Only regular files are taken; links are neither followed nor packed.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077

agent_logs=/var/tmp/kiv
engine_logs=/var/log/rux
debug_dir=
with_agent=0
while [ $# -gt 0 ]; do
    case $1 in
    --debuglogdir)
        [ $# -ge 2 ] || { echo "gatherlogs: --debuglogdir needs a directory" >&2; exit 2; }
        debug_dir=$2
        shift 2
        ;;
    -kivlogs) with_agent=1; shift ;;
    *) shift ;;
    esac
done

name=RUX_KIV_Logs_$(date -u +%Y%m%d%H%M%S)_$$.tar.gz
list=$(mktemp) || exit 1
trap 'rm -f "$list"' EXIT

# The directories themselves may not be links either.
collect() {
    [ -d "$1" ] && [ ! -L "$1" ] || return 0
    find -P "$1" -maxdepth "$2" -type f -name "$3" -print0 >>"$list" 2>/dev/null
}
collect "$engine_logs" 3 '*'
[ -n "$debug_dir" ] && collect "$debug_dir" 3 '*'
[ "$with_agent" = 1 ] && collect "$agent_logs" 1 '*.log'

rm -f "$name"
# Status 1 is a file that changed while it was read: the archive is whole.
# Any other failure (2: a full disk, a write error) leaves a cut archive,
# which is never announced.
status=0
tar --null --no-recursion -czf "$name" -T "$list" 2>/dev/null || status=$?
if [ "$status" != 0 ] && [ "$status" != 1 ]; then
    rm -f "$name"
    echo "gatherlogs: tar failed with status $status; no logs collected" >&2
    exit 1
fi
[ -s "$name" ] || exit 1
echo "Logs collected in $name"
