/*
 * Holds the fixed words, paths, keys and option strings the agent uses for the BMC, the package
 * tools and the deployment engine, as non-owning Latin-1 views over string literals. Only
 * requestStates() has code behind it; it builds its list from REQUEST_STATES. Several entries
 * repeat part of another one in a literal of their own, so a change to one has to be carried to
 * its relatives by hand. Case, spaces and trailing slashes are part of each value.
 */
#pragma once

#include <QLatin1String>
#include <QStringList>

// Fixed texts shared by the whole agent. Constant-initialised, so they
// are valid in any static initialiser and never change.
// A constant-initialised Latin-1 literal (clang has no constexpr strlen).
#define KIV_L1(text) QLatin1String(text, int(sizeof(text) - 1))

namespace KIVConst {

// ---- versions ----
constexpr QLatin1String VERSION = KIV_L1("6.7.0.0");
constexpr QLatin1String VERSION_DIR = KIV_L1("6_7_0_0");
constexpr QLatin1String REGISTRY_VERSION = KIV_L1("6.7.0");
// The build number of this release and the product as the console names it.
constexpr int BUILD_NUMBER = 10;
// NOTICE_LINE opens with the same words in its own literal, just as VERSION_TEXT repeats
// BUILD_NUMBER; each pair has to change together.
constexpr QLatin1String PRODUCT_NAME = KIV_L1("Integrated Tidewell Tools");
// The version with its build number, as the version command prints it.
constexpr QLatin1String VERSION_TEXT = KIV_L1("6.7.0.0 \"10\"");
// The first line of the help and version commands.
constexpr QLatin1String NOTICE_LINE =
    KIV_L1("Integrated Tidewell Tools - server firmware, driver and software update agent");
// The on-demand help text, relative to the program's directory.
constexpr QLatin1String HELP_FILE = KIV_L1("../doc/OnDemandHelp.txt");

// ---- core paths and security ----
constexpr QLatin1String AES_KEY_FILE = KIV_L1("//kiv_aes");
// Ends in a slash, so a file name can be appended directly.
constexpr QLatin1String PROGRAM_DIR = KIV_L1("/opt/kiv/");
// The asterisks are plain text; in a regular expression or a wildcard pattern they would have to
// be escaped.
constexpr QLatin1String MASKED_CREDENTIALS = KIV_L1("<********>");
// Only the last part of the path. The default StagingDirectory in CKIVData spells out
// /var/tmp/kiv/stagingdirectory by itself, so a rename has to touch both.
constexpr QLatin1String STAGING_DIR_NAME = KIV_L1("stagingdirectory");
// Group 1 takes "Mk", any white space and all digits that follow. Both "Mk10" and "Mk 10" match,
// but the captured text keeps the space, so the two captures are not equal as strings.
constexpr QLatin1String SERVER_GENERATION_REGEX = KIV_L1("(Mk\\s*\\d+)");

// ---- request states, in their declared order ("Idle" is not one) ----
constexpr QLatin1String STATE_PENDING = KIV_L1("Pending");
constexpr QLatin1String STATE_STAGING = KIV_L1("Staging");
constexpr QLatin1String STATE_STAGED = KIV_L1("Staged");
constexpr QLatin1String STATE_STAGE_FAILED = KIV_L1("StageFailed");
constexpr QLatin1String STATE_INSTALLING = KIV_L1("Installing");
// There is no plain "Installed" among the states, so looking up that word in requestStates() finds
// nothing.
constexpr QLatin1String STATE_INSTALLED_PENDING_REBOOT = KIV_L1("InstalledPendingReboot");
constexpr QLatin1String STATE_INSTALL_FAILED = KIV_L1("InstallFailed");
constexpr QLatin1String STATE_ACTIVATING = KIV_L1("Activating");
constexpr QLatin1String STATE_ACTIVATE_FAILED = KIV_L1("ActivateFailed");
constexpr QLatin1String STATE_ACTIVATED = KIV_L1("Activated");
// ScheduleFailed and ActivateFailed come before their successful counterparts, while StageFailed
// comes after Staged, so the position of a state does not tell success from failure.
constexpr QLatin1String STATE_SCHEDULE_FAILED = KIV_L1("ScheduleFailed");
constexpr QLatin1String STATE_SCHEDULED = KIV_L1("Scheduled");
// The position here becomes the index in requestStates(): Pending is 0, Staged 2, InstallFailed 6
// and Scheduled 11. A state inserted in the middle shifts the index of those after it, and a new
// STATE_ constant stays out of the list until it is added here as well.
constexpr QLatin1String REQUEST_STATES[] = {
    STATE_PENDING,        STATE_STAGING,         STATE_STAGED,
    STATE_STAGE_FAILED,   STATE_INSTALLING,      STATE_INSTALLED_PENDING_REBOOT,
    STATE_INSTALL_FAILED, STATE_ACTIVATING,      STATE_ACTIVATE_FAILED,
    STATE_ACTIVATED,      STATE_SCHEDULE_FAILED, STATE_SCHEDULED,
};
// The request states as one ordered list.
const QStringList &requestStates();

// ---- provider schema files (relative to the program directory) ----
constexpr QLatin1String SCHEMA_KIV_MK10 = KIV_L1("../schemas/KIV_Mk10.json");
// Has to be joined to the program directory before use; opened as it stands, the leading "../"
// would be resolved against the current working directory of the process.
constexpr QLatin1String SCHEMA_KIV = KIV_L1("../schemas/KIV.json");
constexpr QLatin1String SCHEMA_TASKSETTINGS = KIV_L1("../schemas/KIVTasksettings.json");

// ---- BMC REST vocabulary: operation words ----
constexpr QLatin1String OP_RAWPOST = KIV_L1("rawpost");
constexpr QLatin1String OP_RAWGET = KIV_L1("rawget");
constexpr QLatin1String OP_RAWPATCH = KIV_L1("rawpatch");
constexpr QLatin1String OP_RAWDELETE = KIV_L1("rawdelete");
constexpr QLatin1String OP_RAWPUT = KIV_L1("rawput");
constexpr QLatin1String OP_DOWNLOADCOMP = KIV_L1("downloadcomp");
constexpr QLatin1String OP_VRGOOEY = KIV_L1("vrgooey");

// ---- BMC REST vocabulary: namespaces, URIs and keys ----
constexpr QLatin1String OXA_FIRMWARE_REGEX = KIV_L1("Oxa ([4567]) version ([0-9]+\\.[0-9][0-9])");
// Upper case, while PATH_VRKIV is lower case, so a case-sensitive comparison between a namespace
// and a path part fails. CKIVData stores the same word as its ID.
constexpr QLatin1String NS_VRKIV = KIV_L1("VRKIV");
constexpr QLatin1String NS_SETTINGS = KIV_L1("Settings");
constexpr QLatin1String NS_SYSTEM_INVENTORY = KIV_L1("SystemInventory");
constexpr QLatin1String NS_VRSERVERSETTINGS = KIV_L1("VrServerSettings");
constexpr QLatin1String NS_BASELINE_SETTINGS = KIV_L1("firmwaredriverbaselinesettings");
constexpr QLatin1String NS_QYTASKSETTINGS = KIV_L1("qytasksettings");
// Also the tail of NS_QYTASKSETTINGS, so a suffix or substring test for this name accepts both
// namespaces.
constexpr QLatin1String NS_TASKSETTINGS = KIV_L1("tasksettings");
constexpr QLatin1String NS_UPDATETASKQUEUE = KIV_L1("updatetaskqueue");
// The query is already part of the URI: $expand=. asks the Redfish service for the members
// themselves in place of bare links, which saves a request for each member. A member id cannot be
// appended, since it would land behind the question mark.
constexpr QLatin1String URI_TASKQUEUE_EXPANDED =
    KIV_L1("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
constexpr QLatin1String URI_REPOSITORY_EXPANDED =
    KIV_L1("/redfish/v1/UpdateService/ComponentRepository/?$expand=.");
constexpr QLatin1String URI_SERVICE_ROOT = KIV_L1("/redfish/v1/");
// The manager number 1 is fixed in the path.
constexpr QLatin1String URI_SECURITY_SERVICE = KIV_L1("/redfish/v1/Managers/1/SecurityService/");
constexpr QLatin1String KEY_SECURITY_STATE = KIV_L1("SecurityState");
constexpr QLatin1String CLOUD_CONSOLE_NAME = KIV_L1("Skyhold Console");
constexpr QLatin1String REST_TOOL_DIR = KIV_L1("/opt/kiv/rest/usr/sbin/");
// Repeats REST_TOOL_DIR and adds the program name, so a move of the directory changes both.
constexpr QLatin1String REST_TOOL_PATH = KIV_L1("/opt/kiv/rest/usr/sbin/oxarest");
constexpr QLatin1String OPT_OUTDIR = KIV_L1("--outdir");
constexpr QLatin1String REGISTRY_FILE = KIV_L1("../schemas/KIVRegistryEN_Redfish.json");
constexpr QLatin1String REGISTER_SEQUENCE_FILE = KIV_L1("../schemas/KIVRegisterSequence.json");
constexpr QLatin1String PATH_VRKIV = KIV_L1("/vrkiv");
// The closing slash limits a prefix test to what lies below the namespace: "/vrkiv/x" passes and
// "/vrkiv" alone does not. With PATH_VRKIV as the prefix, "/vrkivx" would pass too.
constexpr QLatin1String PATH_VRKIV_SLASH = KIV_L1("/vrkiv/");
constexpr QLatin1String PATH_VRSERVERSETTINGS = KIV_L1("/vrserversettings");
constexpr QLatin1String PATH_VRSERVERSETTINGS_SLASH = KIV_L1("/vrserversettings/");
// Spelled with a lower-case "updateService" on purpose.
constexpr QLatin1String URI_TASKQUEUE_LOWER = KIV_L1("/redfish/v1/updateService/updatetaskqueue/");
// Lies below URI_SECURITY_SERVICE but spells out the whole path again, so the two change together.
constexpr QLatin1String URI_CERTIFICATE_AUTHENTICATION =
    KIV_L1("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");
constexpr QLatin1String KEY_CERTIFICATE_LOGIN_ENABLED = KIV_L1("CertificateLoginEnabled");
constexpr QLatin1String KEY_STRICT_CAC_MODE_ENABLED = KIV_L1("StrictCACModeEnabled");
// JSON keys are case-sensitive, so this does not find an object named "Links".
constexpr QLatin1String KEY_LINKS = KIV_L1("links");
constexpr QLatin1String KEY_MEMBER = KIV_L1("Member");
constexpr QLatin1String KEY_RESOURCES = KIV_L1("Resources");
// Not interchangeable with KEY_ODATA_ID, the key under which Redfish gives the target of a link.
constexpr QLatin1String KEY_HREF = KIV_L1("href");
constexpr QLatin1String KEY_VIRTUAL_MEDIA = KIV_L1("VirtualMedia");
constexpr QLatin1String KEY_MEDIA_TYPES = KIV_L1("MediaTypes");
constexpr QLatin1String KEY_INSERTED = KIV_L1("Inserted");
constexpr QLatin1String KEY_MEMBERS = KIV_L1("Members");
// The Redfish collection count.
constexpr QLatin1String KEY_MEMBERS_COUNT = KIV_L1("Members@odata.count");
constexpr QLatin1String KEY_TYPE = KIV_L1("Type");
constexpr QLatin1String KEY_REGISTER_SEQUENCE = KIV_L1("RegisterSequence");
constexpr QLatin1String KEY_OEM = KIV_L1("Oem");
constexpr QLatin1String KEY_VRN = KIV_L1("Vrn");
// The at sign and the dot belong to one flat key; it must not be split at the dot into a nested
// path.
constexpr QLatin1String KEY_ODATA_ID = KIV_L1("@odata.id");
constexpr QLatin1String KEY_ODATA_TYPE = KIV_L1("@odata.type");
constexpr QLatin1String KEY_ODATA_CONTEXT = KIV_L1("@odata.context");
// In Redfish this holds an array of message objects, and KEY_MESSAGE_ID belongs to an entry of
// that array, not to the object around it.
constexpr QLatin1String KEY_EXTENDED_INFO = KIV_L1("@Message.ExtendedInfo");
constexpr QLatin1String KEY_MESSAGE_ID = KIV_L1("MessageId");
constexpr QLatin1String KEY_MANAGER = KIV_L1("Manager");
constexpr QLatin1String KEY_EXTERNAL_MANAGER = KIV_L1("ExternalManager");

// ---- update result ids ----
constexpr QLatin1String RESULT_UPDATE_FAILED = KIV_L1("UpdateFailed");
constexpr QLatin1String RESULT_SUCCESS_FEEDBACK = KIV_L1("SuccessFeedback");
// Also the start of "SuccessFeedback", so ids have to be compared whole; a prefix or substring
// test for this one accepts both.
constexpr QLatin1String RESULT_SUCCESS = KIV_L1("Success");
constexpr QLatin1String RESULT_SYSTEM_RESET_REQUIRED = KIV_L1("SystemResetRequired");
constexpr QLatin1String RESULT_DEVICE_RESET_REQUIRED = KIV_L1("DeviceResetRequired");
constexpr QLatin1String RESULT_ALREADY_UP_TO_DATE = KIV_L1("AlreadyUpToDate");
constexpr QLatin1String RESULT_REPOSITORY_UNAVAILABLE = KIV_L1("UpdateRepositoryUnavailable");
constexpr QLatin1String RESULT_NOT_APPLICABLE = KIV_L1("UpdateNotApplicable");
constexpr QLatin1String RESULT_BAD_PARAMETER = KIV_L1("UpdateBadParameter");
constexpr QLatin1String RESULT_INVALID_OS = KIV_L1("UpdateInvalidOS");
constexpr QLatin1String RESULT_INVALID_FILE = KIV_L1("UpdateInvalidFile");
// Also the tail of "SystemResetRequired" and "DeviceResetRequired"; only a comparison of the whole
// id keeps the three apart.
constexpr QLatin1String RESULT_RESET_REQUIRED = KIV_L1("ResetRequired");
constexpr QLatin1String RESULT_DEPENDENCY_FAILURE = KIV_L1("UpdateDependencyFailure");
constexpr QLatin1String RESULT_TPM_OVERRIDE_ENABLED = KIV_L1("FWFlashTPMOverrideEnabled");

// ---- component install ----
constexpr QLatin1String DPKG_INSTALL_OPTION = KIV_L1("-i");
// Several options in one string: without a shell they have to be split at the spaces, or rpm
// receives them as a single argument. --noscripts skips the scriptlets of the package,
// --replacepkgs lets an installed version be installed again and --oldpackage allows a step back
// to an older one.
constexpr QLatin1String RPM_INSTALL_OPTIONS =
    KIV_L1("-Uvh --noscripts --replacefiles --replacepkgs --oldpackage");
// Here --reinstall stands in for --replacefiles and --replacepkgs, while --noscripts is kept.
constexpr QLatin1String RPM_REINSTALL_OPTIONS = KIV_L1("-Uvh --noscripts --reinstall --oldpackage");
// The same as RPM_INSTALL_OPTIONS but without --noscripts, so rpm does run the scriptlets of the
// package.
constexpr QLatin1String RPM_TASK_PARAMETERS =
    KIV_L1("-Uvh --replacefiles --replacepkgs --oldpackage");
// rpm translates its messages, so this text appears in its output only under an English locale.
constexpr QLatin1String RPM_FAILED_DEPENDENCIES = KIV_L1("error: Failed dependencies:");
constexpr QLatin1String FIRMWARE_TASK_PARAMETERS = KIV_L1("-s");
constexpr QLatin1String RPM_REBOOT_MARKER = KIV_L1("/var/kzq/vrn-rpm-reboot-required");
constexpr QLatin1String COMPONENT_DESCRIPTION_DIR = KIV_L1("/usr/share/tidewell/");
constexpr QLatin1String SELF_UPDATE_SCRIPT = KIV_L1("rpmselfupdate.sh");
constexpr QLatin1String COMPONENT_LOG = KIV_L1("/var/kzq/Component.log");
constexpr QLatin1String COMPONENT_LOG_ALT = KIV_L1("/var/log/Component.log");
// The line breaks at both ends keep the heading on its own line even after text that lacks a final
// newline.
constexpr QLatin1String COMPONENT_LOG_HEADING =
    KIV_L1("\n=============== Tidewell Tool Installation Log ===============\n");
constexpr QLatin1String COMPONENT_LOG_MISSING =
    KIV_L1("\nError: Update log is not generated by component.\n");

// ---- deployment engine ----
constexpr QLatin1String ENGINE_BIN_OLD = KIV_L1("vrrux_bin_x64");
// Also the tail of ENGINE_BIN_OLD, so a suffix or substring test for this name accepts
// "vrrux_bin_x64" too. The drop-table and migration pairs overlap in the same way; compare whole
// file names.
constexpr QLatin1String ENGINE_BIN = KIV_L1("rux_bin_x64");
constexpr QLatin1String ENGINE_GATHERLOGS = KIV_L1("gatherlogs.sh");
constexpr QLatin1String ENGINE_CONFIG_TOOL = KIV_L1("vroncfg");
constexpr QLatin1String ENGINE_DROP_TABLE_OLD = KIV_L1("vrrux_drop_table_x64");
constexpr QLatin1String ENGINE_MIGRATION_OLD = KIV_L1("vrrux_migration_x64");
constexpr QLatin1String ENGINE_DROP_TABLE = KIV_L1("rux_drop_table_x64");
constexpr QLatin1String ENGINE_MIGRATION = KIV_L1("rux_migration_x64");
constexpr QLatin1String ENGINE_CONFIG_LIBRARY = KIV_L1("libvroncfg64.so");
// A file name wildcard, not a regular expression. The part between "rux" and "_b" may be empty, so
// "vrrux_b12.txt" and "rux_x64_b7.txt" both match.
constexpr QLatin1String ENGINE_BUILD_FILE_PATTERN = KIV_L1("*rux*_b*.txt");
constexpr QLatin1String ENGINE_OPT_INPUTFILEENC = KIV_L1("-inputfileenc");
constexpr QLatin1String ENGINE_OPT_IGNORE_WARNINGS = KIV_L1("-ignore_warnings");
constexpr QLatin1String ENGINE_OPT_VERSION = KIV_L1("-v");
constexpr QLatin1String ENGINE_OPT_OVERRIDEDB = KIV_L1("-overridedb");
constexpr QLatin1String ENGINE_OPT_TPMBYPASS_74 = KIV_L1("-tpmbypass");
constexpr QLatin1String ENGINE_OPT_TPMBYPASS_75 = KIV_L1("-ignore_tpm");
constexpr QLatin1String INPUT_TARGETS = KIV_L1("[TARGETS]");
constexpr QLatin1String INPUT_HOST = KIV_L1("HOST=localhost");
constexpr QLatin1String INPUT_USE_CURRENT_CREDENTIAL = KIV_L1("USECURRENTCREDENTIAL=YES");
constexpr QLatin1String INPUT_END = KIV_L1("[END]");
// Only a key, with no equals sign or value, whereas INPUT_HOST and INPUT_USE_CURRENT_CREDENTIAL
// are complete pairs.
constexpr QLatin1String INPUT_OXA_USERNAME = KIV_L1("OXA_USERNAME");
constexpr QLatin1String INPUT_OXA_PASSWORD = KIV_L1("OXA_PASSWORD");
constexpr QLatin1String INPUT_FILE_STAGE = KIV_L1("stageinputfile.txt");
constexpr QLatin1String INPUT_FILE_DEPLOY = KIV_L1("deployinputfile.txt");
constexpr QLatin1String INPUT_FILE_VERIFY = KIV_L1("verifyinputfile.txt");
constexpr QLatin1String ENGINE_PRODUCT_NAME = KIV_L1("Tidewell Manager");
constexpr QLatin1String ENGINE_REPORT_FALLBACK_DIR = KIV_L1("/tmp/VRRUX/localhost/");
// The engine's reason for a component whose signature check failed.
constexpr QLatin1String ENGINE_SIGNATURE_FAILURE_REASON =
    KIV_L1("The digital signature of the component could not be verified. Download the "
           "component again from the manufacturer's web site.");
// The SATA driver packages a verify run may list as needing installation
// although they are installed (the engine cannot see their version).
constexpr QLatin1String SATA_DRIVER_FILE_NAMES[] = {
    KIV_L1("tw-sata-ahci-rhel7-x86_64.rpm"),  KIV_L1("tw-sata-ahci-rhel8-x86_64.rpm"),
    KIV_L1("tw-sata-ahci-rhel9-x86_64.rpm"),  KIV_L1("tw-sata-ahci-sles12-x86_64.rpm"),
    KIV_L1("tw-sata-ahci-sles15-x86_64.rpm"), KIV_L1("tw-sata-ahci-ubuntu-amd64.deb"),
    KIV_L1("tw-sata-raid-rhel7-x86_64.rpm"),  KIV_L1("tw-sata-raid-rhel8-x86_64.rpm"),
    KIV_L1("tw-sata-raid-rhel9-x86_64.rpm"),  KIV_L1("tw-sata-raid-sles12-x86_64.rpm"),
    KIV_L1("tw-sata-raid-sles15-x86_64.rpm"), KIV_L1("tw-sata-raid-ubuntu-amd64.deb"),
};

} // namespace KIVConst
