#pragma once
// Fixed names and values shared by the sanitizing rules and the database access. Nothing here
// changes at run time.
//
// The groups live in their own namespace because the table module has a base class of
// catalogue objects that is also called DataStructure; both names are kept.
#include <cstdint>
#include <string_view>

namespace sanitize::constants {

// Windows toolchains define WIN32 as a macro, which would turn the member below into "1".
#pragma push_macro("WIN32")
#undef WIN32

// Operating-system names of agents.
struct AgentOS {
    static constexpr std::string_view WIN32 = "win32";
    static constexpr std::string_view WIN64 = "win64";
    static constexpr std::string_view MAC = "mac";
    static constexpr std::string_view LINUX = "linux";
    static constexpr std::string_view ANDROID = "android";
    static constexpr std::string_view XBOX = "xbox";
    static constexpr std::string_view IOS = "iOS";
    static constexpr std::string_view WINDOWS_PHONE = "Wp8";
};

#pragma pop_macro("WIN32")

// Keys, inside the "values" object of a profile's settings item, of the parameters that hold
// address lists. "folder_defaults.known_hosts" is one key with a full stop in it, never a path.
struct Parameters {
    static constexpr std::string_view KNOWN_HOSTS = "folder_defaults.known_hosts";
    static constexpr std::string_view CUSTOM_TRACKER = "custom_tracker";
    static constexpr std::string_view SERVER_ORIGIN = "server_origin";
};

// Values of the column `type` of a storage configuration.
struct StorageType {
    static constexpr std::string_view S3 = "s3";
    static constexpr std::string_view GS = "gs";
    static constexpr std::string_view AF = "af";
    static constexpr std::string_view S3C = "s3c";
    static constexpr std::string_view AZURE = "azure";
};

struct AuthType {
    static constexpr std::string_view KEY = "key";
    static constexpr std::string_view IAM = "iam";
    static constexpr std::string_view SAS = "sas";
};

// Values of the column `_type` of table `clients`: an ordinary agent or a proxy.
struct ClientType {
    static constexpr std::string_view CLIENT_MODEL = "ClientModel";
    static constexpr std::string_view PROXY_MODEL = "ProxyModel";
};

// Table names of the management server's database. The registry of table kinds keeps its own
// list; this one is vocabulary.
struct ServerDBTable {
    static constexpr std::string_view CLIENTS = "clients";
    static constexpr std::string_view TRANSFERS = "transfers";
    static constexpr std::string_view JOBS = "jobs";
    static constexpr std::string_view JOB_RUNS = "job_runs";
    static constexpr std::string_view X_CLIENTS_TRANSFERS = "x_clients_transfers";
    static constexpr std::string_view PROFILES = "profiles";
    static constexpr std::string_view GROUPS = "groups";
    static constexpr std::string_view X_GROUPS_JOBS = "x_groups_jobs";
    static constexpr std::string_view X_GROUPS_CLIENTS = "x_groups_clients";
    static constexpr std::string_view X_JOB_RUNS_CLIENTS = "x_job_runs_clients";
    static constexpr std::string_view ACCESS_CONTROL_ENTRIES = "access_control_entries";
    static constexpr std::string_view TRACKERS = "trackers";
    static constexpr std::string_view APP_CONFIG = "app_config";
    static constexpr std::string_view STORAGE_CONFIGS = "storage_configs";
    static constexpr std::string_view MIGRATION_HISTORY = "_migration_history";
    static constexpr std::string_view SQLITE_SEQUENCE = "sqlite_sequence";
    static constexpr std::string_view BOOTSTRAP_TOKENS = "bootstrap_tokens";
    static constexpr std::string_view API_TOKENS = "api_tokens";
    static constexpr std::string_view CPU_CLIENT_WORKERS = "CpuClientWorkers";
    static constexpr std::string_view CPU_JOBS = "CpuJobs";
    static constexpr std::string_view ACL_PASSWORDS = "acl_passwords";
};

// Model type names of the management server, of the same kind as ClientType.
struct AclType {
    static constexpr std::string_view INTERNAL_USER_MODEL = "InternalUserModel";
};

struct ProfileType {
    static constexpr std::string_view SERVER_PROFILE_MODEL = "ServerProfileModel";
};

struct JobType {
    static constexpr std::string_view SYNC = "SyncJobModel";
    static constexpr std::string_view DISTR = "TransferJobModel";
    static constexpr std::string_view SCRIPT = "ScriptJobModel";
    static constexpr std::string_view CONS = "BackupJobModel";
};

struct GroupType {
    static constexpr std::string_view GROUP = "GroupModel";
    static constexpr std::string_view CLIENTS_JOB_SCOPE = "ClientsJobScopeModel";
};

// Object types of SQLite's schema catalogue (column `type` of sqlite_master).
struct DataStructure {
    static constexpr std::string_view TABLE = "table";
    static constexpr std::string_view INDEX = "index";
    static constexpr std::string_view VIEW = "view";
    static constexpr std::string_view TRIGGER = "trigger";
};

// The bounds set on every connection the tool opens on a file from outside (see
// harden_connection). Each sits far above what a real database of the server reaches, so that
// only a hostile file meets one; SQLite's defaults are given beside them.
struct SqliteLimits {
    // Bytes of one value or one row (default 1e9). A profile's settings may hold 100 MB of
    // JSON, and a rewritten cell keeps about the size of the original: 2.5 times that. A file
    // cannot make one cell cost more than this, however it computes the cell.
    static constexpr int LENGTH = 256 * 1024 * 1024;
    // Bytes of one statement, the schema's own CREATE statements included (default 1e9). The
    // tool's longest statement lists a table's columns (2000 at most, well under 1 MB); a
    // real schema's longest CREATE is a few KB.
    static constexpr int SQL_LENGTH = 4 * 1024 * 1024;
    // Depth of one expression's tree (default 1000). The tool's deepest is the AND of a
    // primary key's columns; a real CHECK or index expression nests a few levels.
    static constexpr int EXPR_DEPTH = 500;
    // Bytes of a LIKE or GLOB pattern (default 50 000), whose cost grows with its length times
    // the text's. The tool has no pattern; a schema's would be a short prefix.
    static constexpr int LIKE_PATTERN_LENGTH = 1000;
    // Arguments of one function call (default 127): a schema's json_object() of 50 pairs fits.
    static constexpr int FUNCTION_ARG = 100;
    // Attached databases (default 10). The tool attaches none, except what VACUUM attaches
    // for its own target on the tool's connection, which raises it to 1 for that statement.
    static constexpr int ATTACHED = 0;
    // Steps of SQLite's virtual machine between two calls of a connection's progress handler.
    static constexpr int STEPS_PER_CHECK = 100000;
    // The most steps one call of sqlite3_step may take: 1e9, about seven seconds of a core. A
    // scan takes one call per row. On a million transfers (a 1 GB file) no call of a run, with
    // --scrub or --write-rules, took 200 000 steps; a call that reads a whole table before its
    // first row (the sort of a table whose ids repeat) takes about 50 steps a row, so 20
    // million rows still pass. VACUUM, which copies the records as they are in one call
    // (20 million steps for that file), is held to no bound.
    static constexpr std::int64_t MAX_STEPS_PER_ROW = 1000000000;
};

// A tracker connection whose host contains this marker points at the management server itself.
inline constexpr std::string_view MANAGEMENT_HOST = "MANAGEMENT_HOST";
// Written as the SMTP server of sanitized mail settings: a public submission server, so the
// copy still looks like a working configuration without pointing at the customer's relay.
inline constexpr std::string_view GOOGLE_SMTP_SERVER = "smtp.gmail.com";
inline constexpr std::int64_t DEFAULT_SMTP_PORT = 587;
inline constexpr std::string_view LDAP_HOST = "";
inline constexpr std::int64_t PROXY_SOCKS_SERVER_PORT = 1080;
inline constexpr std::int64_t PROXY_BIND_PORT = 3328;

struct RegexPatters {
    // "\w" means a Unicode word character here (letters, characters with a numeric value,
    // underscore); packages/database/email_address gives support/unicode_regex that class.
    static constexpr std::string_view EMAIL = R"(^[\w\-\.]+@([\w\-]+\.)+[\w\-]{2,4}$)";
};

// ---------------------------------------------------------------------------------------------
// Replacement texts that the sanitizing rules write in place of credentials and endpoints.
// They are settings of the sanitizer, kept here so that no rule hides one in its code; the
// values are meaningless on purpose and must stay recognisable in a sanitized copy.
// ---------------------------------------------------------------------------------------------
inline constexpr std::string_view SANITIZED_PASSWORD = "nocredential";
// One backslash: a DOMAIN\user shaped account name.
inline constexpr std::string_view SANITIZED_LDAP_USERNAME = "ACESOOEYLN\\BGST";
inline constexpr std::string_view SANITIZED_AUTHORITY = "cimdcnowrpgrg";
inline constexpr std::string_view AZURE_BLOB_ENDPOINT = "blob.core.windows.net";
inline constexpr std::string_view AZURE_FILE_ENDPOINT = "file.core.windows.net";

}  // namespace sanitize::constants
