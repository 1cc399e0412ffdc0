#!/bin/bash
# cmake --install of the agent component into a DESTDIR, as a packager runs
# it: every file of the install tree in place with its mode and nothing
# else, the program an executable, the default settings file the generated
# one, and every settings key the sources read named in it.
set -u
BUILD=$1 SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
DEST=$(mktemp -d "${TMPDIR:-/tmp}/kiv-installtree.XXXXXXXX")
trap 'rm -rf -- "$DEST"' EXIT

(umask 077 && DESTDIR=$DEST cmake --install "$BUILD" --component agent >/dev/null) ||
    fail "cmake --install failed"
cd "$DEST" || fail "no $DEST"

# The tree outside schemas/, as "mode type path" (umask 077 above: a mode
# that comes from the umask instead of the install rules shows here).
want="755 d opt/kiv
755 d opt/kiv/bin
755 f opt/kiv/bin/gatherlogs.sh
755 f opt/kiv/bin/kiv
700 d opt/kiv/config
755 d opt/kiv/doc
644 f opt/kiv/doc/OnDemandHelp.txt
755 d opt/kiv/schemas
755 d opt/kiv/scripts
644 f opt/kiv/scripts/kiv.service
755 f opt/kiv/scripts/kivd
644 f opt/kiv/scripts/kivpackage.sh
700 d opt/kiv/vital
600 f opt/kiv/vital/kiv.conf"
got=$(find opt/kiv -path opt/kiv/schemas/'*' -prune -o -printf '%m %y %p\n' | sort -k3)
[ "$got" = "$want" ] || fail "tree:
$got
--- wanted:
$want"
[ "$(find . -mindepth 1 -maxdepth 1)" = ./opt ] || fail "files outside /opt: $(ls -A)"

head -c 4 opt/kiv/bin/kiv | od -An -c | tr -d ' \n' | grep -qx '177ELF' || fail "kiv is no program"
cmp -s opt/kiv/vital/kiv.conf "$BUILD/kiv.conf" || fail "kiv.conf is not the generated file"
cmp -s opt/kiv/scripts/kivpackage.sh "$SRC/packaging/maintainer.sh" || fail "kivpackage.sh"

# Every shipped schema, as 0644 files: the committed ones and the generated.
shopt -s nullglob
for f in "$SRC"/schemas/*.json "$SRC"/schemas/*.json.gz; do
    [ "$(stat -c %a "opt/kiv/schemas/${f##*/}" 2>/dev/null)" = 644 ] || fail "schema ${f##*/}"
done
for f in KIV.json KIVSettings.json KIVRegistryEN_Redfish.json KIVSchema_Redfish_zipped.json.gz; do
    [ "$(stat -c %a "opt/kiv/schemas/$f" 2>/dev/null)" = 644 ] || fail "generated schema $f"
done
[ -z "$(find opt/kiv/schemas -mindepth 1 ! -type f -o -type f ! -perm 0644)" ] || fail "schemas modes"

# Every "section/key" text the sources hand to the settings, for the
# sections of the file, is a key of the file: a new setting cannot be
# left out of the default file and the README's reference.
python3 - "$SRC" opt/kiv/vital/kiv.conf <<'PY' || fail "settings keys missing from kiv.conf"
import pathlib, re, sys
src, conf = pathlib.Path(sys.argv[1]), open(sys.argv[2]).read()
keys, section = set(), None
for line in conf.splitlines():
    m = re.match(r'^\[([a-z_]+)\]$', line)
    if m:
        section = m.group(1)
        continue
    m = re.match(r'^;([a-z_]+)=', line) or re.match(r'^; ([a-z_]+): ', line)
    if m and section:
        keys.add(section + '/' + m.group(1))
sections = {k.split('/')[0] for k in keys}
literal = re.compile(r'"((%s)/[a-z_]+)"' % '|'.join(sorted(sections)))
missing = set()
for f in list((src / 'src').glob('*.cpp')) + list((src / 'src').glob('*.h')) + \
        list((src / 'common' / 'src').glob('*.cpp')):
    for m in literal.finditer(f.read_text(errors='replace')):
        if m.group(1) not in keys:
            missing.add('%s in %s' % (m.group(1), f.name))
if len(keys) < 20:
    missing.add('only %d keys read from kiv.conf' % len(keys))
for m in sorted(missing):
    print(m)
sys.exit(1 if missing else 0)
PY
echo SCRIPT-TEST-PASSED
