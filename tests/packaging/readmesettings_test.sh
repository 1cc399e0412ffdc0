#!/bin/bash
# The README's settings reference against the default settings file the
# build generates from the program's list of settings: the same keys, and
# for every key shown at its value the same default.
set -u
BUILD=$1 SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
python3 - "$SRC/README.md" "$BUILD/kiv.conf" <<'PY' || fail "README's settings reference"
import re, sys
readme, conf = open(sys.argv[1]).read(), open(sys.argv[2]).read()
values, section = {}, None
for line in conf.splitlines():
    m = re.match(r'^\[([a-z_]+)\]$', line)
    if m:
        section = m.group(1)
        continue
    if section is None:
        continue
    m = re.match(r'^;([a-z_]+)=(.*)$', line)
    if m:
        values[section + '/' + m.group(1)] = m.group(2)
        continue
    m = re.match(r'^; ([a-z_]+): ', line)
    if m:
        values[section + '/' + m.group(1)] = None
table = readme.split('## Settings: /opt/kiv/vital/kiv.conf', 1)[1].split('\n## ', 1)[0]
rows = {}
for line in table.splitlines():
    cells = [c.strip() for c in line.strip().strip('|').split('|')]
    if len(cells) < 2:
        continue
    for key in re.findall(r'`([a-z_]+/[a-z_]+)`', cells[0]):
        rows[key] = cells[1]
bad = []
for key in sorted(set(values) | set(rows)):
    if key not in rows:
        bad.append('%s: not in the README' % key)
    elif key not in values:
        bad.append('%s: in the README, not in kiv.conf' % key)
    elif values[key] is not None and rows[key] != (values[key] or 'empty'):
        bad.append('%s: README says %r, kiv.conf %r' % (key, rows[key], values[key]))
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
PY
echo SCRIPT-TEST-PASSED
