#!/bin/sh
# Writes a deterministic management-server database with N transfers for the benchmark.
#
#   sh bench/make_server_db.sh [N] OUT.db [UNKNOWN_TABLES]
#
# N defaults to 200000; UNKNOWN_TABLES (default 1) is the number of tables the tool's registry
# does not know (custom_reports, custom_reports_2, ...). The same arguments always give the same
# content: every "random" value is derived from the row number (sha3 of the sqlite3 shell, or a
# multiplicative hash), nothing comes from a random source.
#
# Content, for N transfers: N/2 job runs over N/50 jobs; N/10 clients of which every fifth is a
# proxy; N/100 profiles whose address lists differ from row to row; trackers, tokens, web hooks,
# e-mail identities, storage configurations of every type and six application settings rows;
# and two tables without a rule (jobs_history, agent_events_logs) that bring the file to about
# 1 KB per transfer.
set -eu

if [ "$#" -eq 1 ]; then
  n=200000
  out="$1"
  unknown=1
elif [ "$#" -ge 2 ]; then
  n="$1"
  out="$2"
  unknown="${3:-1}"
else
  echo "usage: $0 [N] OUT.db [UNKNOWN_TABLES]" >&2
  exit 2
fi
case "$n$unknown" in
  *[!0-9]*) echo "$0: N and UNKNOWN_TABLES must be whole numbers" >&2; exit 2 ;;
esac
[ "$n" -ge 1 ] || { echo "$0: N must be at least 1" >&2; exit 2; }

at_least() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }
runs=$(at_least $((n / 2)) 1)
jobs=$(at_least $((n / 50)) 1)
clients=$(at_least $((n / 10)) 5)
profiles=$(at_least $((n / 100)) 2)
trackers=$(at_least $((n / 1000)) 2)
boot_tokens=$(at_least $((n / 1000)) 2)
api_tokens=$(at_least $((n / 2000)) 2)
hooks=$(at_least $((n / 10000)) 2)
destinations=$(at_least $((n / 1000)) 4)
acl=$(at_least $((n / 200)) 4)
storages=$(at_least $((n / 2000)) 5)
folders=$(at_least $((n * 3 / 4)) 1)   # the last quarter of the transfers reuses folder ids
history=$(at_least $((n / 2)) 1)

tmp="$out.partial-$$"
rm -f "$tmp" "$out"
trap 'rm -f "$tmp"' EXIT

{
cat <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA foreign_keys = OFF;
PRAGMA cache_size = -65536;
BEGIN;

CREATE TABLE _migration_history (id INTEGER PRIMARY KEY, version TEXT, applied_at INTEGER);
INSERT INTO _migration_history VALUES (1, '3.0.0', 1690000000), (2, '3.1.0', 1700000000),
  (3, '3.2.0', 1710000000);

CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT, _type TEXT, description TEXT,
  created_at INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $jobs)
INSERT INTO jobs
SELECT i, printf('job-%05d %s', i, CASE i % 3 WHEN 0 THEN 'nightly backup' WHEN 1 THEN 'render sync'
         ELSE 'distribution' END),
       CASE i % 3 WHEN 0 THEN 'BackupJob' WHEN 1 THEN 'SyncJob' ELSE 'DistributionJob' END,
       printf('Moves project %d between the sites of region %d', i, i % 7),
       1690000000 + i * 37
FROM s;

CREATE TABLE job_runs (id INTEGER PRIMARY KEY, job_id INTEGER, name TEXT, status TEXT,
  started_at INTEGER, finished_at INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $runs)
INSERT INTO job_runs
SELECT i, 1 + (i * 2654435761) % 4294967296 % $jobs, printf('run %d of job %d', i, 1 + (i * 2654435761) % 4294967296 % $jobs),
       CASE i % 10 WHEN 0 THEN 'failed' WHEN 1 THEN 'running' ELSE 'finished' END,
       1700000000 + i * 61, CASE i % 10 WHEN 1 THEN NULL ELSE 1700000000 + i * 61 + 3600 END
FROM s;

CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT,
  rw_secret TEXT, ro_secret TEXT, path TEXT, status TEXT, bytes_total INTEGER,
  files_total INTEGER, created_at INTEGER, updated_at INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n),
  h(i, f, rw, ro) AS (
    SELECT i, (i - 1) % $folders + 1,
           upper(hex(sha3('rw' || ((i - 1) % $folders + 1), 256))),
           upper(hex(sha3('ro' || ((i - 1) % $folders + 1), 256)))
    FROM s)
INSERT INTO transfers
SELECT i, 1 + (i * 2654435761) % 4294967296 % $runs,
       lower(hex(sha3('folder' || f, 256))),
       'G' || substr(replace(replace(replace(replace(rw, '0', 'Q'), '1', 'R'), '8', 'S'), '9', 'T'), 1, 52),
       'H' || substr(replace(replace(replace(replace(ro, '0', 'Q'), '1', 'R'), '8', 'S'), '9', 'T'), 1, 52),
       printf('/srv/projects/p%04d/shared/folder-%d', f % 9973, f),
       CASE i % 20 WHEN 0 THEN 'failed' WHEN 1 THEN 'active' ELSE 'complete' END,
       (i * 2654435761) % 4294967296 * 17, i % 5000, 1700000000 + i * 13, 1700000000 + i * 13 + 900
FROM h;
CREATE INDEX transfers_job_run_id ON transfers (job_run_id);

CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, name TEXT, version TEXT, os TEXT,
  advanced_settings TEXT, last_seen INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $clients)
INSERT INTO clients
SELECT i,
       CASE WHEN i % 5 = 0 THEN 'ProxyModel' ELSE 'ClientModel' END,
       printf('%s-%05d', CASE WHEN i % 5 = 0 THEN 'proxy' ELSE 'agent' END, i),
       printf('4.%d.%d', i % 4, i % 11),
       CASE i % 3 WHEN 0 THEN 'linux' WHEN 1 THEN 'win' ELSE 'mac' END,
       CASE WHEN i % 5 = 0 THEN
         printf('{"bindInterfaces": [{"address": "203.0.%d.%d", "port": 3839, "name": "eth0"}], '
                || '"bindInterface": "203.0.%d.%d", "socksServerPort": 1081, "bindPort": 4000, '
                || '"proxyServerLocalAddrs": ["10.0.%d.%d/32", "10.0.%d.%d/32"]}',
                i / 256 % 256, i % 256, i / 256 % 256, i % 256,
                i / 256 % 256, i % 256, i / 256 % 256, (i + 1) % 256)
       ELSE
         printf('{"logLevel": "info", "maxConnections": %d, "tags": ["site-%d"], "rateLimit": 0}',
                4 + i % 8, i % 13)
       END,
       1710000000 + i * 7
FROM s;

CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, _type TEXT,
  settings TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $profiles)
INSERT INTO profiles (name, _type, settings)
SELECT printf('profile-%05d', i), 'ServerProfileModel',
       printf('{"settings": [{"name": "folder", "values": {'
              || '"folder_defaults.known_hosts": "10.1.%d.%d:3839;host-%d.example.com:8443;10.2.%d.%d", '
              || '"custom_tracker": "tracker-%d.example.com:3000", '
              || '"server_origin": "https://mgmt-%d.example.com:8443", '
              || '"folder_defaults.use_tracker": true}}%s]}',
              i / 256 % 256, i % 256, i, i % 7, i % 97, i, i % 50,
              CASE WHEN i % 4 = 0 THEN ', {"name": "agent", "values": {"rate_limit": 0, "log_level": "debug"}}'
                   ELSE '' END)
FROM s;

CREATE TABLE trackers (id INTEGER PRIMARY KEY, name TEXT, body_json TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $trackers)
INSERT INTO trackers
SELECT i, printf('tracker-%d', i),
       printf('{"addresses": [{"host": "198.51.%d.%d", "port": %d}, {"host": "MANAGEMENT_HOST", "port": 3001}]}',
              i / 256 % 256, i % 256, 3000 + i % 10)
FROM s;

CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT, created_at INTEGER,
  expires_at INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $boot_tokens)
INSERT INTO bootstrap_tokens
SELECT i, substr(replace(replace(upper(hex(sha3('boot' || i, 256))), '0', 'Z'), '1', 'Y'), 1, 52),
       1700000000 + i, CASE WHEN i % 2 = 0 THEN NULL ELSE 1800000000 + i END
FROM s;

CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT, created_at INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $api_tokens)
INSERT INTO api_tokens
SELECT i, printf('integration-%d', i),
       substr(replace(replace(upper(hex(sha3('api' || i, 256))), '0', 'Z'), '1', 'Y'), 1, 52),
       1700000000 + i
FROM s;

CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT, events TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $hooks)
INSERT INTO web_hooks
SELECT i, printf('hook-%d', i),
       printf('https://hooks-%d.example.com/services/T%05d/B%05d?key=%s', i, i, i * 7,
              substr(hex(sha3('hook' || i, 256)), 1, 24)),
       '["job_failed", "agent_offline"]'
FROM s;

CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $destinations)
INSERT INTO notification_destinations
SELECT i, CASE WHEN i % 4 = 0 THEN 'webhook' ELSE 'email' END,
       CASE WHEN i % 4 = 0 THEN NULL ELSE printf('ops-%d@corp-%d.example.com', i, i % 9) END
FROM s;

CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT,
  name TEXT, email TEXT, role TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $acl)
INSERT INTO access_control_entries
SELECT i, 'InternalUserModel',
       CASE WHEN i % 3 = 0 THEN printf('user%d@corp.example.com', i) ELSE printf('user%d', i) END,
       CASE WHEN i % 5 = 0 THEN '' ELSE printf('User Number %d', i) END,
       CASE WHEN i % 4 = 0 THEN NULL ELSE printf('user%d@corp.example.com', i) END,
       CASE i % 3 WHEN 0 THEN 'admin' WHEN 1 THEN 'operator' ELSE 'viewer' END
FROM s;

CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config TEXT);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $storages)
INSERT INTO storage_configs
SELECT i, printf('storage-%d', i),
       CASE i % 5 WHEN 1 THEN 's3' WHEN 2 THEN 'gs' WHEN 3 THEN 'azure' WHEN 4 THEN 'af' ELSE 's3c' END,
       CASE i % 5
         WHEN 1 THEN printf('{"authType": "key", "accessID": "AKIA%016d", "accessSecret": "%s", '
                            || '"bucket": "archive-%d", "region": "eu-central-1", '
                            || '"endpoint": "s3.eu-central-1.amazonaws.com"}',
                            i, substr(hex(sha3('s3' || i, 256)), 1, 40), i)
         WHEN 2 THEN printf('{"authType": "key", "project": "project-%d", "bucket": "gcs-%d", '
                            || '"accessID": "GOOG%016d", "accessSecret": "%s"}',
                            i, i, i, substr(hex(sha3('gs' || i, 256)), 1, 40))
         WHEN 3 THEN printf('{"authType": "key", "account": "account%d", "container": "backups-%d", '
                            || '"key": "%s", "endpoint": "account%d.blob.core.windows.net"}',
                            i, i, hex(sha3('az' || i, 256)), i)
         WHEN 4 THEN printf('{"authType": "sas", "account": "files%d", "sasToken": "?sv=2020-08-04&sig=%s", '
                            || '"endpoint": "files%d.file.core.windows.net"}',
                            i, substr(hex(sha3('af' || i, 256)), 1, 43), i)
         ELSE printf('{"authType": "key", "accessID": "MINIO%d", "accessSecret": "%s", '
                     || '"bucket": "minio-%d", "endpoint": "10.20.%d.%d:9000", "region": "us-east-1"}',
                     i, substr(hex(sha3('s3c' || i, 256)), 1, 40), i, i / 256 % 256, i % 256)
       END
FROM s;

CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);
INSERT INTO app_config VALUES
 (1, 'server', '{"clientconfig": {"host": "mgmt.corp.example.com", "port": 8444}, "peerCert": "-----BEGIN CERTIFICATE-----\nPEERCERT\n-----END CERTIFICATE-----\n", "peerCertPrivateKey": "-----BEGIN RSA PRIVATE KEY-----\nPEERKEY\n-----END RSA PRIVATE KEY-----\n", "webCert": "WEBCERT", "webCertPrivateKey": "WEBKEY", "language": "en"}'),
 (2, 'smtp', '{"_type": "smtp", "from": "alerts@corp.example.com", "host": "mail.corp.example.com", "port": 25, "secure": false, "auth": {"user": "alerts@corp.example.com", "pass": "SmtpPassw0rd"}}'),
 (3, 'directory', '{"type": "ADLDAP", "hostname": "dc01.corp.example.com", "port": 636, "username": "CORP\\\\svc-sync", "password": "LdapPassw0rd", "baseDN": "DC=corp,DC=example"}'),
 (4, 'pd', '{"pd": {"username": "owner@corp.example.com", "password": "OwnerPassw0rd"}}'),
 (5, 'sso', '{"clientId": "3f0e9c1a-client-id", "clientSecret": "ClientSecretValue123", "authority": "https://login.corp.example.com/tenant"}'),
 (6, 'empty', NULL);

CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT);
INSERT INTO tags VALUES (1, 'finance'), (2, 'render-farm'), (3, 'archive');
CREATE TABLE groups (id INTEGER PRIMARY KEY, name TEXT, description TEXT);
INSERT INTO groups VALUES (1, 'all agents', NULL), (2, 'proxies', 'DMZ proxies');
CREATE TABLE x_groups_clients (id INTEGER PRIMARY KEY, group_id INTEGER, client_id INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $clients)
INSERT INTO x_groups_clients SELECT i, 1 + (i % 5 = 0), i FROM s;
CREATE TABLE total_stats (id INTEGER PRIMARY KEY, bytes_transferred INTEGER, files_transferred INTEGER);
INSERT INTO total_stats VALUES (1, 982734982734, $n * 37);

-- Tables without a rule that make up most of the file.
CREATE TABLE jobs_history (id INTEGER PRIMARY KEY, job_id INTEGER, run_id INTEGER, event TEXT,
  details TEXT, ts INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $history)
INSERT INTO jobs_history
SELECT i, 1 + i % $jobs, 1 + (i * 2654435761) % 4294967296 % $runs,
       CASE i % 4 WHEN 0 THEN 'started' WHEN 1 THEN 'progress' WHEN 2 THEN 'warning' ELSE 'finished' END,
       printf('{"run": %d, "files": %d, "bytes": %d, "duration": %d, "digest": "%s", '
              || '"summary": "Run %d moved %d files; %d were skipped because they had not changed since the previous run, %d were retried after a timeout, and the agents reported no fatal errors. Throughput stayed within the limits of the schedule and the retention policy %s was applied.", '
              || '"agents": [%d, %d, %d, %d]}',
              i, i % 5000, (i * 2654435761) % 4294967296, i % 3600, lower(hex(sha3('hist' || i, 256))),
              i, i % 5000, i % 700, i % 13, printf('policy-%d', i % 17),
              i % 997, (i + 1) % 997, (i + 2) % 997, (i + 3) % 997),
       1700000000 + i * 29
FROM s;

CREATE TABLE agent_events_logs (id INTEGER PRIMARY KEY, client_id INTEGER, event TEXT,
  payload TEXT, ts INTEGER);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n)
INSERT INTO agent_events_logs
SELECT i, 1 + i % $clients,
       CASE i % 5 WHEN 0 THEN 'connected' WHEN 1 THEN 'file_synced' WHEN 2 THEN 'disconnected'
         WHEN 3 THEN 'warning' ELSE 'heartbeat' END,
       printf('{"client": %d, "path": "/srv/projects/p%04d/shared/dir-%d/file-%d.dat", "size": %d, '
              || '"hash": "%s", "message": "The agent finished handling the file and reported its state to the server; %d bytes were sent over %d connections, and the checksum of the received copy matched the one the sending agent announced."}',
              1 + i % $clients, i % 9973, i % 211, i, (i * 2654435761) % 4294967296,
              lower(hex(sha3('event' || i, 256))), (i * 40503) % 65536 * 64, 1 + i % 4),
       1700000000 + i * 3
FROM s;
SQL

# Tables the tool's registry does not know.
k=1
while [ "$k" -le "$unknown" ]; do
  if [ "$k" -eq 1 ]; then t=custom_reports; else t="custom_reports_$k"; fi
  cat <<SQL
CREATE TABLE $t (id INTEGER PRIMARY KEY, title TEXT, query TEXT, created_by TEXT);
INSERT INTO $t VALUES
 (1, 'Transfers per site', 'SELECT site, count(*) FROM transfers GROUP BY site', 'admin'),
 (2, 'Failed runs', 'SELECT * FROM job_runs WHERE status = ''failed''', 'operator'),
 (3, 'Agents by version', 'SELECT version, count(*) FROM clients GROUP BY version', 'admin');
SQL
  k=$((k + 1))
done

echo "COMMIT;"
} | sqlite3 -bail "$tmp" >/dev/null

mv "$tmp" "$out"
trap - EXIT
