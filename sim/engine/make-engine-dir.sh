#!/bin/bash
# Lays out an engine directory as the stage command leaves one: the engine
# and its service program in x64/ (copies of kiv-fakerux under the
# release's names), the other engine files, the log script, the REST files
# of release 8 and the build file the agent reads the release from.
# Everything is root-owned; directories and programs 0755, other files 0644.
#
# Usage: make-engine-dir.sh [--fake PATH] [--release X.Y.Z] [--omit NAME]...
#                           [--rename NAME=NEW]... DIR
#   --fake PATH        the built kiv-fakerux (default: the one on PATH)
#   --release X.Y.Z    engine release (default 8.1.0)
#   --omit NAME        leave out the file or directory NAME ("x64", "rest",
#                      "gatherlogs.sh", "rux810_b1.txt", ...)
#   --rename NAME=NEW  lay NAME out as NEW (same directory)

set -euo pipefail

die() {
    echo "make-engine-dir: $*" >&2
    exit 2
}

FAKE=
RELEASE=8.1.0
declare -A OMIT=() RENAME=()
while (($#)); do
    case $1 in
    --fake) (($# >= 2)) || die "--fake needs a path"; FAKE=$2; shift 2 ;;
    --release) (($# >= 2)) || die "--release needs X.Y.Z"; RELEASE=$2; shift 2 ;;
    --omit) (($# >= 2)) || die "--omit needs a name"; OMIT[$2]=1; shift 2 ;;
    --rename)
        (($# >= 2)) && [[ $2 == *=* ]] || die "--rename needs NAME=NEW"
        RENAME[${2%%=*}]=${2#*=}
        shift 2 ;;
    -h | --help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
    esac
done
(($# == 1)) || die "one directory expected"
DIR=$1
[[ $RELEASE =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || die "release $RELEASE is not X.Y.Z"
MAJOR=${BASH_REMATCH[1]}
if [[ -z $FAKE ]]; then
    FAKE=$(command -v kiv-fakerux) || die "no kiv-fakerux on PATH (pass --fake)"
fi
[[ -f $FAKE && -x $FAKE ]] || die "$FAKE is not an executable file"

if ((MAJOR >= 8)); then
    PREFIX=rux
else
    PREFIX=vrrux
fi
EXE=${PREFIX}_bin_x64
SERVICE=${PREFIX}_service_x64
BUILD_FILE=${PREFIX}${RELEASE//./}_b1.txt

mkdir -p -- "$DIR"
chown root:root -- "$DIR"
chmod 0755 -- "$DIR"

# put DIR/SUB NAME MODE SOURCE|-: one file, unless omitted or renamed.
put() {
    local sub=$1 name=$2 mode=$3 source=$4 target
    [[ -z ${OMIT[$name]:-} ]] || return 0
    target=${RENAME[$name]:-$name}
    if [[ $source == - ]]; then
        printf 'fake engine file %s\n' "$name" >"$sub/$target"
    else
        cp -- "$source" "$sub/$target"
    fi
    chown root:root -- "$sub/$target"
    chmod "$mode" -- "$sub/$target"
}

subdir() {
    [[ -z ${OMIT[$1]:-} ]] || return 1
    mkdir -p -- "$DIR/$1"
    chown root:root -- "$DIR/$1"
    chmod 0755 -- "$DIR/$1"
}

if subdir x64; then
    put "$DIR/x64" "$EXE" 0755 "$FAKE"
    put "$DIR/x64" "$SERVICE" 0755 "$FAKE"
    put "$DIR/x64" vroncfg 0755 -
    put "$DIR/x64" libvroncfg64.so 0644 -
fi

SCRIPT=$(mktemp)
trap 'rm -f -- "$SCRIPT"' EXIT
cat >"$SCRIPT" <<EOF
#!/bin/sh
# The engine's log script: the fake engine does its work.
exec "\$(dirname "\$0")/x64/$EXE" --fake-gatherlogs "\$@"
EOF
put "$DIR" gatherlogs.sh 0755 "$SCRIPT"

if ((MAJOR >= 8)) && subdir rest; then
    put "$DIR/rest" oxarest 0755 -
    put "$DIR/rest" oxarest_blif.so 0644 -
    put "$DIR/rest" redfish.conf 0644 -
fi

put "$DIR" "$BUILD_FILE" 0644 -

# The engine's EN message registry, with the keys the fake engine's
# scenarios report (the agent's report reads it from the staging directory).
REGISTRY=$(mktemp)
trap 'rm -f -- "$SCRIPT" "$REGISTRY"' EXIT
cat >"$REGISTRY" <<'EOF'
{
  "Id": "RUX.8.1.0",
  "Language": "en",
  "Messages": {
    "InventoryInProgress": {
      "Message": "Inventory of the components is in progress.",
      "Resolution": "None"
    },
    "ComponentStagingInProgress": {
      "Message": "Staging component %1 (%2 of %3).",
      "Resolution": "None"
    },
    "ComponentDeploymentInProgress": {
      "Message": "Deploying component %1 (%2 of %3).",
      "Resolution": "None"
    },
    "DeploymentSuccess": {
      "Message": "The components were deployed.",
      "Resolution": "None"
    },
    "DeploymentFailed": {
      "Message": "Deployment of component %1 failed.",
      "Resolution": " Check the engine's logs and deploy again."
    },
    "InventoryFailed": {
      "Message": "The inventory of the components failed.",
      "Resolution": " Check the engine's logs and stage again."
    }
  }
}
EOF
put "$DIR" RUXRegistryEN.json 0644 "$REGISTRY"
