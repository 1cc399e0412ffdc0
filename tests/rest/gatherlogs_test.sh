#!/bin/sh
# Stands in for the agent's own log script in the program directory: writes
# "RUX_KIV_Logs_test.tar.gz" of KIV_TEST_ARCHIVE_SIZE random bytes (a hole
# of that size with KIV_TEST_ARCHIVE_SPARSE=1) in its working directory and
# prints its name; KIV_TEST_ARCHIVE_NONAME=1 writes and names nothing. Its
# arguments land in "gatherlogs.args" beside it.
set -eu
printf '%s\n' "$@" >gatherlogs.args
if [ "${KIV_TEST_ARCHIVE_NONAME:-0}" = 1 ]; then
    echo "no logs collected"
    exit 0
fi
name=RUX_KIV_Logs_test.tar.gz
size=${KIV_TEST_ARCHIVE_SIZE:-1000}
rm -f "$name"
if [ "${KIV_TEST_ARCHIVE_SPARSE:-0}" = 1 ]; then
    truncate -s "$size" "$name"
else
    head -c "$size" /dev/urandom >"$name"
fi
echo "Logs collected in $name"
