#!/bin/bash
# The whole update cycle with the real "/opt/kiv/bin/kiv" on an Mk9 server
# (its SMBIOS table), inside sim/sandbox --bmc-https-ca --vmedia --os rhel8
# --pci DIR --smbios FILE --record DIR --uptime FILE --boot-id FILE: a
# "Pending" request whose bundle (make-bundle, served through the
# emulator's virtual media) holds packages the fake engine finds needed,
# and an engine deploy run answering "reboot required".
#   kiv -deploy        stages first, deploys, ends in "InstalledPendingReboot"
#   kiv -deployreboot  only restarts (the recording "/sbin/shutdown", no question)
#   kiv -verify        after a clock step, ends 1 "No restart since the
#                      deployment"; after the restart (a new boot id),
#                      "Activated" without another engine deploy run
# "operator": the demo's update cycle, each step its own command: kiv -set
# baselineuri=URI, kiv -stage, kiv -deploy, kiv -activate force (no
# question), kiv -verify; it
# prints the request state after each step.
# With "backup" as the third argument, the configuration backup row instead:
# "../config/backup_cfg_installing.dat" exists while the engine's deploy run
# goes on, and the deploy's end removes it without an import while the
# agent's namespace is still on the BMC. "restore": the BMC loses that
# namespace during the engine run. "gate": the deploy's refusals, then an
# engine deploy run that fails the component. "selfupdate" (its fourth
# argument the directory of the agent's built packages): the agent's own
# package staged, unverified or signed by a known key, then installed by
# the self-update and finished by the new agent. "killed": kiv -deploy
# killed while its engine deploys, then the next commands.
set -u
B=$1
SRC=$2
ROW=${3:-cycle}
KIV=/opt/kiv/bin/kiv
S=/var/tmp/kiv/stagingdirectory
W=/var/tmp/deploye2e
URI=https://depot.example.com/bundles/cycle.iso
USER_NAME=cycleuser
PASSWORD=Cy-Pw-5791-not-in-logs
LOGS=/var/tmp/kiv
fail() {
    echo "FAIL: $*"
    echo "--- the staging directory:"
    ls -A $S 2>&1 | head -n 40
    echo "--- the agent's backup and import lines:"
    cat $LOGS/kiv_*.log 2>/dev/null | grep -i "backup\|import\|provider" | sed 's/^.* :: \[/[/' | tail -n 30
    echo "--- the agent's log:"
    cat $LOGS/kiv_*.log 2>/dev/null | sed 's/^.* :: \[/[/' | grep -v '^$' | tail -n 80
    exit 1
}
# An Mk9 server's agent uses the BMC's legacy URIs.
rest() { KIV_REST_PASSWORD=$PASSWORD "$B/bin/kiv-rest" --user $USER_NAME --legacy "$@"; }
# What the staging directory holds is what a stage kept. The record lies
# beside the program that writes it: a copy of the tool in the agent's own
# directory writes the agent's record.
staged_record() {
    install -m 0755 "$B/bin/kiv-rest" /opt/kiv/bin/kiv-rest-record || fail "record tool"
    KIV_REST_PASSWORD=$PASSWORD /opt/kiv/bin/kiv-rest-record --user $USER_NAME --legacy \
        --engine $S engine staged-record $S | grep -qx 'result: 0' || fail "staged record"
    rm -f /opt/kiv/bin/kiv-rest-record
}
NS=/rest/v1/systems/1/vrkiv
bmc() { "$B/bin/kiv-bmcctl" "$1"; }
ctl() { bmc "$1" >/dev/null || fail "control: $1"; }
settings() { bmc "{\"cmd\":\"resource-get\",\"path\":\"$NS/Settings\"}"; }
inventory() { bmc "{\"cmd\":\"resource-get\",\"path\":\"$NS/SystemInventory\"}"; }
# "RequestStatus MessageID" of the BMC's settings.
request() {
    settings | python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d); print(d.get("RequestStatus"), d.get("MessageID"))'
}
# The "MessageID"s of the BMC's additional messages, one a line.
additional() {
    settings | python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d)
for e in d.get("AdditionalMessageIDs") or []:
    if isinstance(e, dict) and e.get("MessageID"): print(e["MessageID"])'
}
# Every additional message that passed through the BMC's settings, as the
# emulator recorded the agent's writes of them.
passed() {
    bmc '{"cmd":"https-requests"}' | python3 -c 'import json,sys
for r in json.load(sys.stdin)["requests"]:
    if r["method"] in ("PATCH","PUT") and "/vrkiv/settings" in r["target"].lower():
        try: b = json.loads(r["body"])
        except Exception: continue
        for e in b.get("AdditionalMessageIDs") or []:
            if isinstance(e, dict) and e.get("MessageID"): print(e["MessageID"])'
}
kiv() {
    echo "--- kiv $*"
    out=$($KIV "$@" oxausername=$USER_NAME oxapassword=$PASSWORD 2>&1)
    status=$?
    echo "$out"
    echo "$out" | grep -q "$PASSWORD" && fail "the password is shown"
    return 0
}
# Counts from records that may not exist yet: 0 then.
shutdowns() { cat "$KIV_SIM_RECORD/stubs.log" 2>/dev/null | grep -c '^shutdown'; }
operations() { cat /run/kiv-sim/fakerux.log 2>/dev/null | grep -c "\"operation\":\"$1\""; }

ctl "{\"cmd\":\"https-user\",\"user\":\"$USER_NAME\",\"password\":\"$PASSWORD\"}"
ctl '{"cmd":"facts","generation":7,"security_state":3}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers","value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}}'
ctl '{"cmd":"resource-put","path":"/redfish/v1/Managers/1","value":{"Id":"1"}}'
ctl '{"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy"]},{"id":"2","media_types":["CD","DVD"]}]}'
ctl '{"cmd":"vmedia-present","type":"DVD","road":"device","vendor":"VRN","model":"Virtual DVD-ROM"}'
# The agent's pauses divided by 100 and quick probes of the virtual NIC.
sed -i 's/^scale=.*/scale=100/' /opt/kiv/vital/kiv.conf || fail "time scale"
# The scale divides the network bounds too: they stay 30 s and 300 s.
printf '[timeouts]\nvnic_probe_pause_ms=100\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n' \
    >>/opt/kiv/vital/kiv.conf
mkdir -m 0700 -p /var/tmp/kiv /opt/kiv/6_7_0_0
mkdir -p /var/log/rux $W/conf
rm -rf $S

# The bundle: the older test engine and two listed packages (the one its
# database names has a configuration directory). Every firmware file of the
# bundle is staged and verified, so none is left unsigned here.
echo "a=1" >$W/conf/settings.ini
"$SRC/sim/fixtures/make-bundle" --engine "$B/testset/engine742" --bp bp100.xml:1.2.3:4 \
    --registry --remaining --package "$B/testset/listed/listed-firmware.nqexe" \
    --package "$B/testset/listed/listed-unsigned-1.0.noarch.rpm" \
    --conf listed-unsigned-1.0.noarch=$W/conf --component listed-unsigned-1.0.noarch.rpm \
    $W/cycle.iso >/dev/null || fail "bundle"
ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$URI\",\"file\":\"$W/cycle.iso\"}"

# The fake engine: the dry run finds the named package needed, the
# deploy run installs it and asks for a restart, a verify run finds nothing
# left to install.
ROW=$ROW python3 - <<'PY' || fail "scenario"
import json, os
names = ["listed-unsigned-1.0.noarch.rpm"]
def report(needed):
    xml = '<?xml version="1.0" encoding="UTF-8"?>\n<combinedreport><updatetobeappliedreport><system>'
    if needed:
        xml += "<needs_install>" + "".join(
            "<component><filename>%s</filename><name>N %s</name><version>1.0</version></component>" % (n, n)
            for n in needed) + "</needs_install>"
    xml += ("<has_failed_dependencies>false</has_failed_dependencies><has_omitted_components>false"
            "</has_omitted_components></system></updatetobeappliedreport><inventoryreport>")
    xml += "".join("<component><filename>%s</filename><typeofcomponent>Firmware</typeofcomponent></component>" % n
                   for n in names)
    return xml + "</inventoryreport></combinedreport>"
components = "".join(
    "<Component><ComponentName>%s</ComponentName><InstalledVersion>1.0</InstalledVersion>"
    "<PreviousVersion>0.9</PreviousVersion><IsComponentSuccess>true</IsComponentSuccess>"
    "<ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component>" % n for n in names)
details = ("<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1"
           "</NodeReturnCode><ComponentResults>" + components + "</ComponentResults></InstallDetails>")
deploy = {"exit": 1, "install_details": details}
if os.environ["ROW"] == "gate":
    # The engine fails the component: node code -3.
    deploy = {"exit": 253, "install_details": details.replace(
        "<NodeReturnCode>1</NodeReturnCode>", "<NodeReturnCode>-3</NodeReturnCode>").replace(
        "<IsInstallerSuccess>true", "<IsInstallerSuccess>false").replace(
        "<IsComponentSuccess>true", "<IsComponentSuccess>false").replace(
        "SuccessRebootRequired", "Failure")}
if os.environ["ROW"] == "killed":
    # Held by the test while its agent is killed; it logs as it ends.
    deploy["progress"] = [{"after_ms": 20000, "xml": "<executiondetails/>"}]
    deploy["stdout"] = "Deployed listed-unsigned-1.0.noarch.rpm\n"
    deploy["stderr"] = "reboot required\n"
if os.environ["ROW"] in ("backup", "restore"):
    # A deploy run long enough to look at the host while it goes on.
    deploy["progress"] = [{"after_ms": 3000, "xml":
        '<?xml version="1.0"?><executiondetails><noderesults><node><name>localhost</name>'
        '<status_code>KIV.1.0.FakeInstall</status_code></node></noderesults></executiondetails>'}]
json.dump({"version": "7.4.2",
           "stage": {"exit": 0, "report": report(names)},
           "deploy": deploy,
           "verify": {"exit": 0, "report": report([])}},
          open("/run/kiv-sim/fakerux.json", "w"))
PY

# The agent registered as the BMC's provider, then the request as a manager
# leaves it.
rest state provider force >/dev/null || fail "provider"
for kv in "Settings RequestStatus string Pending" "Settings OperationMode string Online" \
    "Settings UriBaseline string $URI" "Settings UpdateSubOperationAllowed string Ignore" \
    "Settings StageRetryCount int 0" "Settings StageRetryDelay int 1" \
    "Settings DirectDeploy bool false" "Settings SaveLogs bool false" \
    "Settings WaitTimeInSeconds int 0" "VRKIV Mode string ondemand" \
    "VRKIV StagingDirectory string $S" "VRKIV Verify string noAutoVerify"; do
    # shellcheck disable=SC2086
    rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
done
# The self-update writes the agent's flags, and with them the whole agent
# record: a requestor the record's check knows.
# The operator's cycle sets the baseline, which a server under a manager's
# control refuses: the requestor is the administrator.
requestor=OS-Administrator
# So does the engine's pid of a deploy run.
case $ROW in selfupdate | operator | killed) requestor="OS Administrator" ;; esac
rest state set VRKIV OperationRequestor string "$requestor" | grep -qx 'result: 0' ||
    fail "requestor"
rest state set Settings RebootOptions object '{"Action":"Always","RebootMessage":"update cycle"}' |
    grep -qx 'result: 0' || fail "reboot options"

# /proc/uptime moves with the clock: the boot time stays where it was.
printf '1000.99 20.00\n' >"$KIV_SIM_RECORD/uptime" || fail "uptime"
t0=$(date +%s)
# The record directory and the engine's record outlive a run: count from here.
before=$(shutdowns)
stages=$(operations stage)
deploys=$(operations deploy)
echo "--- request before: $(request)"

# The BMC loses the product namespace with everything below it.
drop_namespace() {
    bmc '{"cmd":"resources"}' | python3 -c 'import json,sys
ns = "/rest/v1/systems/1/vrkiv"
paths = [p for p in json.load(sys.stdin)["paths"] if p.lower() == ns or p.lower().startswith(ns + "/")]
for p in sorted(paths, key=len, reverse=True): print(p)' >$W/doomed
    [ -s $W/doomed ] || return 1
    while read -r p; do
        bmc "{\"cmd\":\"resource-delete\",\"path\":\"$p\"}" >/dev/null || return 1
    done <$W/doomed
    ! settings >/dev/null 2>&1
}

if [ "$ROW" = selfupdate ]; then
    # The agent's own packages of builds 100 and 101 (packaging/make-packages,
    # built at test time): 100 installed with rpm as an operator installs
    # it; 101 staged unsigned or signed by an unknown key, which the deploy
    # refuses; then a bundle that carries 101 signed by known1, staged and
    # installed by the detached self-update with rpm, whose scriptlets end
    # in the new agent's deploy-finish, which goes on with the deploy.
    PKGS=${4:?the directory of the agent packages}
    OLD=$PKGS/kiv-6.7.0-100.linux.x86_64.rpm
    AGENT=kiv-6.7.0-101.linux.x86_64.rpm
    CFG=/usr/local/kiv/kiv_cfg.dat
    PKGLOG=/var/tmp/kiv/kivpackage.log
    product() {
        bmc "{\"cmd\":\"resource-get\",\"path\":\"$NS\"}" |
            python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("value", d); print(d.get(sys.argv[1]))' "$1"
    }
    [ -f "$OLD" ] && [ -f "$PKGS/$AGENT" ] || fail "no agent packages in $PKGS"
    # rpm 4.18 in rpm's database: the agent's install options follow it.
    p=$("$SRC/sim/fixtures/make-packages" --testset "$B/testset" --out $W/rpms \
        --file rpm-4.18.0.rpm rpm rpm 4.18.0 | tail -n 1) &&
        rpm -e --justdb --nodeps rpm >/dev/null 2>&1
    rpm -i --justdb --nodeps "$p" >/dev/null || fail "rpm 4.18"
    host=$("$SRC/sim/fixtures/make-host-libraries" "$OLD" $W/host) && rpm -U "$host" ||
        fail "the provides-only package of this host's libraries"
    rpm -U "$OLD" || fail "installing kiv-6.7.0-100"
    [ "$(rpm -q kiv)" = kiv-6.7.0-100.x86_64 ] || fail "installed: $(rpm -q kiv)"
    # Stored credentials, as the operator's first setup leaves them: the
    # finish after the upgrade runs without a command line of them.
    rest credentials save | grep -qx 'result: 0' || fail "credentials"
    "$SRC/sim/engine/make-engine-dir.sh" --fake "$B/bin/kiv-fakerux" $S >/dev/null || fail "engine"
    rest --engine $S engine record | grep -qx 'result: 0' || fail "engine record"
    given() {
        rm -rf $S/kiv-* $S/rpmselfupdate.sh $CFG
        if [ -n "$1" ]; then
            "$SRC/sim/fixtures/sign-rpm" --testset "$B/testset" "$1" "$PKGS/$AGENT" $S/$AGENT ||
                fail "signing with $1"
        else
            cp "$PKGS/$AGENT" $S/$AGENT || fail "agent staged"
        fi
        # The bundle's settings for the new agent: its deploy-finish imports them.
        mkdir -p $S/kiv-6.7.0-101.linux.x86_64_conf
        printf '[<POLLINGINTERVALINMINUTES>]\n33\n' >$S/kiv-6.7.0-101.linux.x86_64_conf/kiv_cfg.dat
        # What the staging directory holds is what a stage kept: the
        # self-update's own check judges the agent.
        staged_record
        for kv in "Settings RequestStatus string Staged" "Settings MessageID string Unchanged" \
            "VRKIV IsSelfUpdate bool true" "VRKIV SelfUpdateStatus string Pending" \
            "VRKIV KIVCompName string $AGENT"; do
            # shellcheck disable=SC2086
            r=$(rest state set $kv 2>&1)
            echo "$r" | grep -qx 'result: 0' || fail "state set $kv: $r"
        done
    }
    for key in "" unknown; do
        echo "--- self-update: the agent ${key:+signed by }${key:-unsigned}"
        given "$key"
        kiv -deploy
        [ "$status" = 1 ] || fail "unverified agent: exit status $status"
        echo "$out" | grep -qx "Signature verification of components failed; Staging Failed" ||
            fail "unverified agent: no text"
        got=$(request)
        [ "$got" = "InstallFailed CompSecurityVerficationFailed" ] || fail "unverified agent: $got"
        [ "$(product SelfUpdateStatus)" = Pending ] || fail "unverified agent: not pending"
        [ ! -e $S/rpmselfupdate.sh ] && [ ! -e $CFG ] || fail "unverified agent: installing"
        [ "$(rpm -q kiv)" = kiv-6.7.0-100.x86_64 ] || fail "unverified agent installed"
    done

    # The road as a bundle takes it: a "Pending" request whose image holds
    # the agent signed by known1 (with its settings) and a listed package;
    # the engine's dry run finds both needed, the agent by its product
    # name. kiv -stage keeps the newer agent and sets the self-update's
    # flags, kiv -deploy installs it first.
    echo "--- self-update: a bundle with the agent signed by known1"
    rm -rf $S/kiv-* $S/rpmselfupdate.sh $CFG
    "$SRC/sim/fixtures/sign-rpm" --testset "$B/testset" known1 "$PKGS/$AGENT" $W/$AGENT ||
        fail "signing with known1"
    mkdir -p $W/kivconf
    printf '[<POLLINGINTERVALINMINUTES>]\n33\n' >$W/kivconf/kiv_cfg.dat
    "$SRC/sim/fixtures/make-bundle" --engine "$B/testset/engine742" --bp bp100.xml:1.2.3:4 \
        --registry --remaining --package $W/$AGENT \
        --package "$B/testset/listed/listed-unsigned-1.0.noarch.rpm" \
        --conf kiv-6.7.0-101.linux.x86_64=$W/kivconf --component listed-unsigned-1.0.noarch.rpm \
        --component $AGENT $W/agent.iso >/dev/null || fail "agent bundle"
    AGENT_URI=https://depot.example.com/bundles/agent.iso
    ctl "{\"cmd\":\"vmedia-image\",\"url\":\"$AGENT_URI\",\"file\":\"$W/agent.iso\"}"
    AGENT=$AGENT python3 - <<'PY' || fail "agent scenario"
import json, os
path = "/run/kiv-sim/fakerux.json"
scenario = json.load(open(path))
agent = os.environ["AGENT"]
names = [agent, "listed-unsigned-1.0.noarch.rpm"]
# The engine names the agent's component by the product's name.
needed = ("<component><filename>%s</filename><name>Integrated Tidewell Tools</name><version>6.7.0</version>"
          "</component><component><filename>%s</filename><name>N %s</name><version>1.0</version></component>"
          % (agent, names[1], names[1]))
inventory = "".join("<component><filename>%s</filename><typeofcomponent>Firmware</typeofcomponent></component>" % n
                    for n in names)
scenario["stage"]["report"] = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<combinedreport><updatetobeappliedreport><system>'
    "<needs_install>" + needed + "</needs_install><has_failed_dependencies>false</has_failed_dependencies>"
    "<has_omitted_components>false</has_omitted_components></system></updatetobeappliedreport>"
    "<inventoryreport>" + inventory + "</inventoryreport></combinedreport>")
json.dump(scenario, open(path, "w"))
PY
    for kv in "Settings RequestStatus string Pending" "Settings MessageID string None" \
        "Settings UriBaseline string $AGENT_URI" "VRKIV IsSelfUpdate bool false" \
        "VRKIV SelfUpdateStatus string None" "VRKIV KIVCompName string None"; do
        # shellcheck disable=SC2086
        r=$(rest state set $kv 2>&1)
        echo "$r" | grep -qx 'result: 0' || fail "state set $kv: $r"
    done
    stages=$(operations stage)
    kiv -stage
    [ "$status" = 0 ] || fail "self-update: stage exit status $status"
    [ "$(operations stage)" = $((stages + 1)) ] || fail "self-update: not one dry run"
    [ -f $S/$AGENT ] || fail "self-update: the agent was not staged"
    [ "$(product IsSelfUpdate) $(product SelfUpdateStatus) $(product KIVCompName)" = "True Pending $AGENT" ] ||
        fail "self-update: the stage left $(product IsSelfUpdate) $(product SelfUpdateStatus) $(product KIVCompName)"
    kiv -deploy
    [ "$status" = 0 ] || fail "self-update: exit status $status"
    echo "$out" | grep -qF "Another version of KIV is about to get deployed." ||
        fail "self-update: no text"
    [ "$(cat $CFG 2>/dev/null)" = "$(printf '[<POLLINGINTERVALINMINUTES>]\n33')" ] ||
        fail "self-update: the configuration not copied"
    # The new version's deploy-finish restarts only for a deploy that asked to.
    grep -qx "reboot=0" /usr/local/kiv/selfupdate.dat ||
        fail "self-update: the plain deploy not noted: $(cat /usr/local/kiv/selfupdate.dat 2>&1)"
    # rpm installs the verified private copy, never the staged name.
    grep -qE -- "^rpm '--dbpath' '[^']+' '-Uvh' '/var/tmp/kiv/pkgcopy\.[A-Za-z0-9]+/pkg-[0-9]+\.rpm'" $S/rpmselfupdate.sh || fail "self-update: $(cat $S/rpmselfupdate.sh)"
    # Started once: a deploy while it goes on does nothing. Before the
    # package's scripts take the installer lock the agent sees the
    # self-update in progress; after it, the lock holds every command back.
    kiv -deploy
    if echo "$out" | grep -qx "KIV installation is in progress, please retry the command later."; then
        [ "$status" = 1 ] || fail "deploy during the install: exit status $status"
    else
        [ "$status" = 0 ] || fail "self-update in progress: exit status $status"
        grep -q "Self-update is in progress; doing nothing" $LOGS/kiv_*.log ||
            fail "self-update in progress: not logged"
    fi
    [ "$(operations deploy)" = "$deploys" ] || fail "self-update: the engine deployed"
    # The package's upgrade: its scripts wait for the agent's command, keep
    # the settings, leave the recovery marker and run deploy-finish once
    # rpm has ended.
    for _ in $(seq 1 1200); do
        grep -q "upgrade finished" $PKGLOG 2>/dev/null && break
        sleep 0.1
    done
    grep -q "upgrade finished" $PKGLOG 2>/dev/null ||
        fail "self-update: the package's upgrade did not finish: $(cat /var/kzq/Component.log $PKGLOG 2>&1)"
    sed 's/^/    /' $PKGLOG
    [ "$(grep -c Preparing /var/kzq/Component.log)" = 1 ] ||
        fail "self-update: not one rpm run: $(cat /var/kzq/Component.log)"
    # A later build of the same version is an upgrade: 100 is gone.
    [ "$(rpm -q kiv)" = kiv-6.7.0-101.x86_64 ] || fail "self-update: installed $(rpm -q kiv)"
    grep -q "deploy-finish ended with status" $PKGLOG || fail "self-update: no deploy-finish"
    [ ! -e /tmp/installer.lock ] || fail "self-update: the installer lock stayed"
    [ ! -e /usr/local/kiv/kiv_recovery.dat ] || fail "self-update: the recovery marker stayed"
    [ ! -e $CFG ] || fail "self-update: the bundle's settings were not imported"
    [ "$(product PollingIntervalInMinutes)" = 33 ] ||
        fail "self-update: polling interval $(product PollingIntervalInMinutes)"
    [ "$(product SelfUpdateStatus)" = Completed ] ||
        fail "self-update: status $(product SelfUpdateStatus)"
    [ ! -e $S/$AGENT ] || fail "self-update: the staged agent package stayed"
    # The deploy the self-update interrupted went on with the new agent.
    [ "$(operations deploy)" = $((deploys + 1)) ] || fail "self-update: the deploy did not go on"
    # A plain deploy asked no restart: the reboot option "Always" does not
    # make the finish restart the host.
    got=$(request)
    echo "--- request after the self-update: $got"
    case $got in Activating*) fail "self-update: request $got" ;; esac
    [ "$(shutdowns)" = "$before" ] || fail "self-update: a restart nobody asked: $(grep '^shutdown' "$KIV_SIM_RECORD/stubs.log")"

    # rpm refuses the next build (its pre-install script fails): the run
    # notes rpm's exit status, and the next deploy reports the failure
    # instead of doing nothing for ever.
    echo "--- self-update: rpm refuses the package"
    REFUSED=kiv-6.7.0-102.linux.x86_64.rpm
    REC=/usr/local/kiv/selfupdate.dat
    rm -rf $S/kiv-* $S/rpmselfupdate.sh
    PK="$SRC/sim/fixtures/make-packages --testset $B/testset --out $W/rpms"
    # shellcheck disable=SC2086
    p=$($PK --sign known1 --pre-exit 1 agent kiv 6.7.0-102 | tail -n 1) || fail "agent 102"
    cp "$p" $S/$REFUSED || fail "agent 102 staged"
    staged_record
    for kv in "Settings RequestStatus string Staged" "Settings MessageID string Unchanged" \
        "VRKIV IsSelfUpdate bool true" "VRKIV SelfUpdateStatus string Pending" \
        "VRKIV KIVCompName string $REFUSED"; do
        # shellcheck disable=SC2086
        rest state set $kv | grep -qx 'result: 0' || fail "state set $kv"
    done
    kiv -deploy
    [ "$status" = 0 ] || fail "refused agent: start exit status $status"
    [ "$(product SelfUpdateStatus)" = InProgress ] || fail "refused agent: not in progress"
    for _ in $(seq 1 600); do
        grep -q "^exit=" $REC 2>/dev/null && break
        sleep 0.1
    done
    grep -qx "exit=[1-9][0-9]*" $REC || fail "refused agent: no exit status noted: $(cat $REC 2>&1)"
    [ "$(rpm -q kiv)" = kiv-6.7.0-101.x86_64 ] || fail "refused agent: rpm has $(rpm -q kiv)"
    kiv -deploy
    [ "$status" = 1 ] || fail "refused agent: exit status $status"
    echo "$out" | grep -qF "The self-update to $REFUSED did not install" ||
        fail "refused agent: no text"
    [ "$(product SelfUpdateStatus)" = Failed ] || fail "refused agent: $(product SelfUpdateStatus)"
    got=$(request)
    [ "$got" = "InstallFailed ComponentFailedToDeploy" ] || fail "refused agent: request $got"
    [ ! -e $REC ] || fail "refused agent: the record stays"
    # The component log entry of the run is rpm's own output.
    grep -q "error" /var/kzq/Component.log || fail "refused agent: rpm's output not logged"
    echo "SCRIPT-TEST-PASSED"
    exit 0
fi

if [ "$ROW" = gate ]; then
    # The gate's refusals: exit status 1, the Part's text, no stage and no
    # engine run; the BMC's request as the refusal leaves it.
    while IFS='|' read -r what want mode sub opmode expect message; do
        echo "--- gate: $what"
        rest state set Settings RequestStatus string "$want" >/dev/null
        rest state set Settings MessageID string Unchanged >/dev/null
        rest state set VRKIV Mode string "$mode" >/dev/null
        rest state set Settings UpdateSubOperationAllowed string "$sub" >/dev/null
        rest state set Settings OperationMode string "$opmode" >/dev/null
        kiv -deploy
        [ "$status" = 1 ] || fail "$what: exit status $status"
        [ -z "$expect" ] || echo "$out" | grep -qF "$expect" || fail "$what: no \"$expect\""
        got=$(request)
        [ "$got" = "$want $message" ] || fail "$what: request $got"
        [ "$(operations stage)" = "$stages" ] || fail "$what: staged"
        [ "$(operations deploy)" = "$deploys" ] || fail "$what: the engine deployed"
    done <<'ROWS'
DEPLOY after the engine run|InstalledPendingReboot|ondemand|Ignore|Online|Current deploy status is InstalledPendingReboot. Deployment not allowed|Unchanged
autostage asked to stage|Pending|autostage|Stage|Online||HigherKIVModeIsNeeded
the operation mode Offline online|Pending|ondemand|Ignore|Offline|Mode is recognised as Offline, but the Environment is Online. Command will not proceed|Unchanged
ROWS
    echo "--- gate: the engine service running"
    rest state set Settings OperationMode string Online >/dev/null
    rest state set VRKIV Mode string ondemand >/dev/null
    rest state set Settings UpdateSubOperationAllowed string Ignore >/dev/null
    rest state set Settings RequestStatus string Pending >/dev/null
    mkdir -p $W/svc
    cp "$B/bin/kiv-fakerux" $W/svc/vrrux_service_x64
    $W/svc/vrrux_service_x64 &
    service=$!
    sleep 0.5
    kiv -deploy
    kill $service
    wait $service 2>/dev/null
    [ "$status" = 1 ] || fail "engine service: exit status $status"
    echo "$out" | grep -qF "An instance of RUX is already running. Deployment not allowed" ||
        fail "engine service: no refusal text"
    additional | grep -qE "^(VR)?KIV\.6\.7\.0\.RuxRunningInstanceFound\$" ||
        fail "engine service: no additional message: $(additional)"
    [ "$(operations deploy)" = "$deploys" ] || fail "engine service: the engine deployed"

    # The engine fails the component: the stage, then "InstallFailed" with
    # the older engine's deploy failure and the component named.
    echo "--- engine deploy failure"
    rest state set Settings MessageID string None >/dev/null
    kiv -deploy
    [ "$status" = 1 ] || fail "engine failure: exit status $status"
    echo "$out" | grep -qx "Deployment Failed" || fail "engine failure: no text"
    [ "$(operations deploy)" = $((deploys + 1)) ] || fail "engine failure: not one deploy run"
    got=$(request)
    [ "$got" = "InstallFailed VRRUXDeploymentFailed" ] || fail "engine failure: request $got"
    settings | python3 -c 'import json,sys
d=json.load(sys.stdin); d=d.get("value", d)
e=[m for m in d.get("AdditionalMessageIDs") or [] if isinstance(m, dict) and m.get("MessageID","").endswith(".ComponentFailedToDeploy")]
assert e and e[0].get("MessageArgs") == ["listed-unsigned-1.0.noarch.rpm"], d.get("AdditionalMessageIDs")' ||
        fail "engine failure: the failed component is not named"
    inventory | python3 -c 'import json,sys
d=json.load(sys.stdin); d=d.get("value", d)
assert d.get("IsInstallerSuccess") is False, d.get("IsInstallerSuccess")
c=[x for x in d.get("ComponentInventory") or [] if x.get("ComponentFileName") == "listed-unsigned-1.0.noarch.rpm"]
assert c and c[0].get("DeploymentResult") == "Failure", c' || fail "engine failure: inventory $(inventory)"
    echo "SCRIPT-TEST-PASSED"
    exit 0
fi

# "tampered": after each stage one staged file is replaced by unsigned
# bytes, another is added beside it under a case variant of its name, or a
# verified one is removed; the deploy refuses as a failed verification of
# the staged files, names the file, and runs no engine.
if [ "$ROW" = tampered ]; then
    P=listed-unsigned-1.0.noarch.rpm
    while IFS='|' read -r what change named; do
        echo "--- tampered: $what"
        rest state set Settings RequestStatus string Pending >/dev/null
        rest state set Settings MessageID string None >/dev/null
        kiv -stage
        [ "$status" = 0 ] || fail "$what: stage exit status $status"
        [ "$(request | cut -d' ' -f1)" = Staged ] || fail "$what: after stage $(request)"
        [ -f $S/$P ] || fail "$what: $P not staged"
        kept=$(cd $S && find . -type f | sort | xargs sha512sum)
        eval "$change" || fail "$what: the change"
        after=$(cd $S && find . -type f | sort | xargs sha512sum)
        deploys=$(operations deploy)
        kiv -deploy
        [ "$status" = 1 ] || fail "$what: deploy exit status $status"
        echo "$out" | grep -qF "Verification of the staged files failed: $S/$named" ||
            fail "$what: the file is not named"
        got=$(request)
        [ "$got" = "InstallFailed CompSecurityVerficationFailed" ] || fail "$what: request $got"
        [ "$(operations deploy)" = "$deploys" ] || fail "$what: the engine deployed"
        [ "$(cd $S && find . -type f | sort | xargs sha512sum)" = "$after" ] ||
            fail "$what: the deploy changed the staging directory"
        [ "$kept" != "$after" ] || fail "$what: nothing was changed"
    done <<ROWS
a staged package replaced by unsigned bytes|head -c 4096 /dev/urandom >$S/$P|$P was changed after the stage verified it
a case variant added|cp $S/$P $S/LISTED-unsigned-1.0.noarch.rpm|LISTED-unsigned-1.0.noarch.rpm was not verified by the stage
a verified file removed|rm $S/$P|$P verified by the stage is missing
ROWS
    echo "SCRIPT-TEST-PASSED"
    exit 0
fi

if [ "$ROW" = killed ]; then
    # kiv -deploy killed with SIGKILL while its engine deploys: the engine
    # goes on, the request stays "Installing" and every command but the
    # status is refused until the engine has ended; then the next command
    # completes the deploy from the engine's install details.
    DETAILS=/var/vr/log/localhost/VRRUX_InstallDetails.xml
    rm -f $DETAILS
    echo "--- kiv -deploy, killed during the engine's deploy run"
    $KIV -deploy oxausername=$USER_NAME oxapassword=$PASSWORD >$W/deploy.out 2>&1 &
    pid=$!
    engine=
    for _ in $(seq 1 1200); do
        engine=$(pgrep -f "deployinputfile.txt" | head -n 1)
        [ -n "$engine" ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$engine" ] || { wait $pid; fail "no engine deploy run seen: $(cat $W/deploy.out)"; }
    # Held until the checks below are done.
    kill -STOP "$engine"
    for _ in $(seq 1 600); do
        [ "$(head -n 1 /opt/kiv/ruxengine.pid 2>/dev/null | cut -d' ' -f1)" = "$engine" ] && break
        sleep 0.1
    done
    [ "$(head -n 1 /opt/kiv/ruxengine.pid 2>/dev/null | cut -d' ' -f1)" = "$engine" ] ||
        { kill -CONT "$engine"; fail "the engine's start was not recorded"; }
    kill -KILL $pid
    wait $pid 2>/dev/null
    kill -0 "$engine" 2>/dev/null || fail "the engine died with its agent"
    kiv -status
    kill -0 "$engine" 2>/dev/null || fail "the status ended the engine"
    got=$(request)
    [ "${got% *}" = Installing ] || { kill -CONT "$engine"; fail "after the status: $got"; }
    for cmd in -deploy -stage; do
        kiv $cmd
        [ "$status" = 1 ] || { kill -CONT "$engine"; fail "$cmd: exit status $status"; }
        echo "$out" | grep -qF "A deployment is still running (engine process $engine)" ||
            { kill -CONT "$engine"; fail "$cmd: no refusal"; }
        got=$(request)
        [ "${got% *}" = Installing ] || { kill -CONT "$engine"; fail "after $cmd: $got"; }
    done
    [ "$(operations deploy)" = "$deploys" ] || fail "a second engine deploy run"
    # The engine goes on and writes its output with no agent to read it.
    kill -CONT "$engine"
    for _ in $(seq 1 600); do
        [ -e /proc/"$engine" ] || break
        sleep 0.1
    done
    [ -e /proc/"$engine" ] && fail "the engine did not end"
    [ -s $DETAILS ] || fail "the engine left no install details"
    # The fake notes a run at its end; one killed on its way leaves no line.
    tail -n 1 /run/kiv-sim/fakerux.log | python3 -c 'import json,sys
r = json.loads(sys.stdin.read())
assert r["operation"] == "deploy" and r["end"] == {"exit": 1}, r["end"]' ||
        fail "the engine did not reach its end: $(tail -n 1 /run/kiv-sim/fakerux.log)"
    kiv -status
    got=$(request)
    echo "--- request after the engine's end: $got"
    [ "${got% *}" = InstalledPendingReboot ] || fail "the deploy was not completed: $got"
    [ "$(operations deploy)" = $((deploys + 1)) ] || fail "not one engine deploy run"
    grep -q "The engine left its install details; completing the deployment" $LOGS/kiv_*.log ||
        fail "no completion by the recovery"
    echo "SCRIPT-TEST-PASSED"
    exit 0
fi

IMPORTED="Imported settings from backup successfully"
UNIMPORTED="Unable to import settings from backup"
if [ "$ROW" = backup ] || [ "$ROW" = restore ]; then
    BACKUP=/opt/kiv/config/backup_cfg_installing.dat
    rm -f $BACKUP
    echo "--- kiv -deploy, looked at during the engine's deploy run"
    $KIV -deploy oxausername=$USER_NAME oxapassword=$PASSWORD >$W/deploy.out 2>&1 &
    pid=$!
    seen=
    for _ in $(seq 1 1200); do
        if pgrep -f "deployinputfile.txt" >/dev/null; then
            seen=1
            break
        fi
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$seen" ] || { wait $pid; fail "no engine deploy run seen: $(cat $W/deploy.out)"; }
    [ -s $BACKUP ] || { wait $pid; fail "no configuration backup during the engine run"; }
    grep -q "$S" $BACKUP || { wait $pid; fail "the backup lacks the staging directory"; }
    case $ROW in
    restore)
        # The engine held while the namespace goes, so its end comes after.
        engine=$(pgrep -f "deployinputfile.txt")
        # shellcheck disable=SC2086
        kill -STOP $engine 2>/dev/null
        drop_namespace
        dropped=$?
        # shellcheck disable=SC2086
        kill -CONT $engine 2>/dev/null
        [ $dropped = 0 ] || { wait $pid; fail "the namespace is still on the BMC"; } ;;
    esac
    wait $pid
    status=$?
    cat $W/deploy.out
    grep -h "import settings from backup\|Imported settings from backup" $LOGS/kiv_*.log |
        sed 's/^.* :: \[/[/'
    if [ "$ROW" = backup ]; then
        [ "$status" = 0 ] || fail "deploy: exit status $status"
        [ ! -e $BACKUP ] || fail "the backup is kept after the deploy"
        # The namespace was there at the deploy's end: nothing to import.
        grep -q "$IMPORTED\|$UNIMPORTED" $LOGS/kiv_*.log && fail "the backup was imported"
        state=$(request)
        echo "--- request after deploy: $state"
        [ "${state% *}" = "InstalledPendingReboot" ] || fail "after deploy: $state"
        echo "SCRIPT-TEST-PASSED"
        exit 0
    fi
    # restore: the deploy's own "Installing" state closes the import's gate
    # (no self-update), so the deploy's end keeps the backup for the next
    # try and its writes to the lost namespace fail: exit status 1.
    [ "$status" = 1 ] || fail "deploy without its namespace: exit status $status"
    grep -q "Current deploy status is Installing. ImportConfig command is not allowed" \
        $LOGS/kiv_*.log || fail "the import was not refused by the deploy state"
    grep -q "$IMPORTED" $LOGS/kiv_*.log && fail "imported in the Installing state"
    [ -s $BACKUP ] || fail "the backup is gone without an import"
    # The next command finds the namespace still lost and imports the
    # backup with everything; the set executor cannot write the lost
    # namespace, so that import fails too and the backup stays again.
    kiv -status
    echo "--- request after the next command: $(request)"
    [ "$(grep -h "$UNIMPORTED" $LOGS/kiv_*.log | wc -l)" = 2 ] || fail "no second import"
    grep -q "Failed to import configuration settings" $LOGS/kiv_*.log ||
        fail "the second import did not run"
    grep -q "$IMPORTED" $LOGS/kiv_*.log && fail "imported into the lost namespace"
    [ -s $BACKUP ] || fail "the backup is gone without an import"
    echo "SCRIPT-TEST-PASSED"
    exit 0
fi

# "operator": the cycle as an operator runs it, each step its own command:
# the baseline set with kiv, then the stage, the deploy, the activation
# (the restart) and the verify.
if [ "$ROW" = operator ]; then
    rest state set Settings UriBaseline string None >/dev/null || fail "no baseline"
    kiv -set baselineuri=$URI
    [ "$status" = 0 ] || fail "set baseline: exit status $status"
    echo "--- request after set: $(request)"
    kiv -stage
    [ "$status" = 0 ] || fail "stage: exit status $status"
    state=$(request)
    echo "--- request after stage: $state"
    [ "${state% *}" = Staged ] || fail "after stage: $state"
    [ "$(operations deploy)" = "$deploys" ] || fail "the stage deployed"
fi

# ---- deploy: stage first (unless staged), then the engine's deploy run
kiv -deploy
[ "$status" = 0 ] || fail "deploy: exit status $status"
state=$(request)
echo "--- request after deploy: $state"
[ "$state" = "InstalledPendingReboot SuccessRebootRequired" ] ||
    [ "${state% *}" = "InstalledPendingReboot" ] || fail "after deploy: $state"
[ "$(operations stage)" = $((stages + 1)) ] || fail "not one dry run"
[ "$(operations deploy)" = $((deploys + 1)) ] || fail "not one deploy run"
[ -f $S/listed-unsigned-1.0.noarch.rpm ] || fail "nothing staged in $S"
[ "$(shutdowns)" = "$before" ] || fail "DEPLOY restarted"
ids=$(passed)
# The granular states of the stage's start and of the engine's deploy run.
# (A stage of its own leaves only the engine's.)
keys="PendingRequestAccepted LaunchRUXInstall"
[ "$ROW" = operator ] && keys=LaunchRUXInstall
for key in $keys; do
    echo "$ids" | grep -qE "^(VR)?KIV\.6\.7\.0\.$key\$" || fail "granular $key never shown: $ids"
done
grep -h "Installing" $LOGS/kiv_*.log | grep -q "State successfully set to Installing" ||
    fail "no \"Installing\" state"
inv=$(inventory)
echo "$inv" | python3 -c 'import json,sys
d=json.load(sys.stdin); d=d.get("value", d)
names = json.dumps(d)
assert "listed-unsigned-1.0.noarch.rpm" in names
assert "SuccessRebootRequired" in names' || fail "inventory without the deploy results: $inv"

grep -q "listed-unsigned-1.0.noarch.rpm" $LOGS/logs/kiv_deploy_results.txt ||
    fail "no deploy results file"

# ---- deploy reboot (the operator's: activate): only the restart
printf '%s.99 20.00\n' $((1000 + $(date +%s) - t0)) >"$KIV_SIM_RECORD/uptime"
step=-deployreboot
[ "$ROW" = operator ] && step="-activate force"
# shellcheck disable=SC2086
kiv $step </dev/null
[ "$status" = 0 ] || fail "$step: exit status $status"
echo "--- the shutdown stub's record:"
grep '^shutdown' "$KIV_SIM_RECORD/stubs.log" | tail -n 1
[ "$(shutdowns)" = $((before + 1)) ] || fail "no restart recorded"
grep '^shutdown' "$KIV_SIM_RECORD/stubs.log" | tail -n 1 | grep -q "	-r	--	now" || fail "not a restart"
[ "$(operations deploy)" = $((deploys + 1)) ] || fail "$step ran the engine again"
echo "$out" | grep -qi "(y/n)\|yes/no" && fail "$step asked a question"
echo "--- request after $step: $(request)"

# ---- the clock stepped forwards: the boot time moves on, the boot id stays
printf '5.00 1.00\n' >"$KIV_SIM_RECORD/uptime"
pending=$(request)
echo "--- the clock stepped forwards without a restart (the same boot id): the verify refuses"
kiv -verify
[ "$status" = 1 ] || fail "verify after a clock step: exit status $status"
echo "$out" | grep -qx "No restart since the deployment" || fail "verify after a clock step: $out"
state=$(request)
[ "$state" = "$pending" ] || fail "after a clock step: $state, not $pending"

# ---- the restart happened: a new boot id and the boot time moved on, then verify
python3 -c 'import uuid; print(uuid.uuid4())' >"$KIV_SIM_RECORD/boot_id" || fail "boot id"
printf '3.00 1.00\n' >"$KIV_SIM_RECORD/uptime"
echo "--- the server restarted (a new boot id): the verify again"
kiv -verify
[ "$status" = 0 ] || fail "verify: exit status $status"
state=$(request)
echo "--- request after verify: $state"
[ "${state% *}" = "Activated" ] || fail "after verify: $state"
echo "$out" | grep -qx "Verification successful" || fail "verify: $out"
[ "$(operations deploy)" = $((deploys + 1)) ] || fail "verify ran the engine's deploy"
echo "SCRIPT-TEST-PASSED"
