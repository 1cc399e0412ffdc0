#!/bin/bash
# The install step places the service's init script and unit where service
# registration looks for them. Installs into a scratch DESTDIR only.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
dest=$(mktemp -d)
trap 'rm -rf -- "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --component agent >/dev/null
status=0
check() {
    local file=$1 mode=$2
    if ! cmp -s "$source/service/$file" "$dest/opt/kiv/scripts/$file"; then
        echo "FAIL: /opt/kiv/scripts/$file missing or not the source tree's" >&2
        status=1
    elif [[ $(stat -c %a "$dest/opt/kiv/scripts/$file") != "$mode" ]]; then
        echo "FAIL: /opt/kiv/scripts/$file has mode $(stat -c %a "$dest/opt/kiv/scripts/$file"), not $mode" >&2
        status=1
    fi
}
check kivd 755
check kiv.service 644
exit "$status"
