#!/bin/bash
# Every fixed path of the agent's own directories that the program's
# sources name is in packaging/agent-files.list, the list the package's
# removal works from, or is one of the package's own files: a file the
# program starts to make cannot be left behind by a removal unnoticed.
# Bare lock, pid and marker names are the program's files in /opt/kiv.
set -u
SRC=$1
fail() { echo "FAIL: $*"; exit 1; }
python3 - "$SRC" <<'PY' || fail "paths of the program missing from packaging/agent-files.list"
import fnmatch, pathlib, re, sys
src = pathlib.Path(sys.argv[1])
entries = []
for line in (src / 'packaging' / 'agent-files.list').read_text().splitlines():
    if line and not line.startswith('#'):
        entries.append(line.split(None, 1)[1])
shipped = ['/opt/kiv/bin/*', '/opt/kiv/scripts/*', '/opt/kiv/schemas/*', '/opt/kiv/doc/*',
           '/opt/kiv/vital/kiv.conf']
def covered(path):
    path = path.rstrip('/')
    for e in entries + shipped:
        tree = e.endswith('/')
        e = e.rstrip('/')
        if fnmatch.fnmatchcase(path, e) or (tree and path.startswith(e + '/')):
            return True
        if path == e or path == e.replace('/var/run/', '/run/'):
            return True
    return False
roots = r'(?:/opt/kiv|/usr/local/kiv|/var/run/kiv|/run/kiv|/opt/vr/vrkiv)'
names = re.compile(r'"(' + roots + r'/[A-Za-z0-9_./-]+)"')
bare = re.compile(r'"([A-Za-z0-9_-]+\.(?:lock|pid|notes|owner|inserted))"')
missing = set()
files = [f for d in ('src', 'common/src', 'vrsrv') for f in (src / d).rglob('*')
         if f.suffix in ('.cpp', '.h') and not f.name.endswith('_test.cpp')]
for f in files:
    text = f.read_text(errors='replace')
    for m in names.finditer(text):
        p = m.group(1).split('%')[0]
        if p.startswith('/opt/kiv/bin/kiv '):
            continue
        if not covered(p):
            missing.add('%s (%s)' % (p, f.name))
    for m in bare.finditer(text):
        if m.group(1).startswith('CKIV'):
            continue
        if not covered('/opt/kiv/' + m.group(1)) and '/opt/kiv/bin/' + m.group(1) not in entries:
            missing.add('%s (%s)' % (m.group(1), f.name))
for m in sorted(missing):
    print(m)
sys.exit(1 if missing else 0)
PY
echo SCRIPT-TEST-PASSED
