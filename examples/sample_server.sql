-- A small management-server database with realistic content in every registered table
-- that holds sensitive values, plus tables without a rule and one the registry does not
-- know. Build it with: sh scripts/make_sample.sh <folder>
PRAGMA foreign_keys = OFF;
BEGIN;
CREATE TABLE _migration_history (id INTEGER PRIMARY KEY, version TEXT, applied_at INTEGER);
INSERT INTO _migration_history VALUES (1, '3.1.0', 1700000000), (2, '3.2.0', 1710000000);

CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, _type TEXT, settings TEXT);
INSERT INTO profiles (name, _type, settings) VALUES
 ('Default', 'ServerProfileModel',
  '{"settings": [{"name": "folder", "values": {"folder_defaults.known_hosts": "10.20.30.40:3839;files.acme-corp.com:8443;10.20.30.41", "custom_tracker": "tracker.acme-corp.com:3000", "server_origin": "https://mgmt.acme-corp.com:8443", "folder_defaults.use_tracker": true}}]}'),
 ('Branch office', 'ServerProfileModel',
  '{"settings": [{"name": "folder", "values": {"folder_defaults.known_hosts": "10.20.30.40:3839;branch-nas.acme-corp.com", "custom_tracker": "", "server_origin": "mgmt.acme-corp.com"}}, {"name": "agent", "values": {"rate_limit": 0}}]}'),
 -- Planted leak: the address also stands in a member that no rule touches.
 ('Lab', 'ServerProfileModel',
  '{"settings": [{"name": "folder", "values": {"folder_defaults.known_hosts": "demo-leak-nas.example.org:3839", "folder_defaults.comment": "moved to demo-leak-nas.example.org:3839"}}]}');

CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT, created_at INTEGER, expires_at INTEGER);
INSERT INTO bootstrap_tokens VALUES (1, 'BOOTSTRAPSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 1700000000, 1800000000),
 (2, 'BOOTSTRAPSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB', 1700000100, NULL),
 (3, 'DEMOLEAKTOKEN4444444444444444444444444444444444444444', 1700000200, NULL);

CREATE TABLE total_stats (id INTEGER PRIMARY KEY, bytes_transferred INTEGER, files_transferred INTEGER);
INSERT INTO total_stats VALUES (1, 982734982734, 1203);

CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT);
INSERT INTO tags VALUES (1, 'finance'), (2, 'render-farm');

CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);
INSERT INTO app_config VALUES
 (1, 'server', '{"clientconfig": {"host": "mgmt.acme-corp.com", "port": 8444}, "peerCert": "-----BEGIN CERTIFICATE-----\nORIGINALPEERCERT\n-----END CERTIFICATE-----\n", "peerCertPrivateKey": "-----BEGIN RSA PRIVATE KEY-----\nORIGINALPEERKEY\n-----END RSA PRIVATE KEY-----\n", "webCert": "ORIGINALWEBCERT", "webCertPrivateKey": "ORIGINALWEBKEY", "language": "en"}'),
 (2, 'smtp', '{"_type": "smtp", "from": "it-alerts@acme-corp.com", "host": "mail.acme-corp.com", "port": 25, "secure": false, "auth": {"user": "it-alerts@acme-corp.com", "pass": "SmtpPassw0rd!"}}'),
 (3, 'directory', '{"type": "ADLDAP", "hostname": "dc01.acme-corp.com", "port": 636, "username": "ACME\\svc-sync", "password": "LdapPassw0rd!", "baseDN": "DC=acme,DC=example"}'),
 (4, 'pd', '{"pd": {"username": "owner@acme-corp.com", "password": "OwnerPassw0rd!"}}'),
 (5, 'sso', '{"clientId": "3f0e9c1a-client-id", "clientSecret": "ClientSecretValue~123", "authority": "https://login.acme-corp.com/tenant"}'),
 (6, 'empty', NULL);

CREATE TABLE schedules (id INTEGER PRIMARY KEY, job_id INTEGER, cron TEXT);
INSERT INTO schedules VALUES (1, 1, '0 2 * * *');

CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);
INSERT INTO api_tokens VALUES (1, 'ci', 'APITOKENSECRET1111111111111111111111111111111111111111'), (2, 'backup', 'APITOKENSECRET2222222222222222222222222222222222222222'),
 (3, 'demo', 'DEMOLEAKTOKEN3333333333333333333333333333333333333333');

CREATE TABLE agent_events_logs (id INTEGER PRIMARY KEY, client_id INTEGER, event TEXT, ts INTEGER);
INSERT INTO agent_events_logs VALUES (1, 1, 'connected', 1700000000), (2, 2, 'disconnected', 1700000500);

CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);
INSERT INTO notification_destinations VALUES (1, 'email', 'ops-team@acme-corp.com'), (2, 'email', 'alice.smith@acme-corp.com'), (3, 'webhook', NULL),
 -- Planted leak: an address that the rules' pattern does not take ("+", a long ending).
 (4, 'email', 'demo+leak@acme-demo.consulting');

CREATE TABLE notifications (id INTEGER PRIMARY KEY, destination_id INTEGER, event TEXT);
INSERT INTO notifications VALUES (1, 1, 'job_failed');

CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config TEXT);
INSERT INTO storage_configs VALUES
 (1, 'archive-s3', 's3', '{"authType": "key", "accessID": "AKIAORIGINALACCESS01", "accessSecret": "OriginalSecretAccessKey/abcdefghij0123456789", "bucket": "acme-archive", "region": "eu-central-1", "endpoint": "s3.eu-central-1.amazonaws.com"}'),
 (2, 'minio', 's3c', '{"authType": "key", "accessID": "MINIOORIGINALACCESS", "accessSecret": "MinioOriginalSecret", "bucket": "acme-minio", "endpoint": "10.20.30.50:9000", "pathStyle": true}'),
 (3, 'gcs', 'gs', '{"authType": "key", "project": "acme-production-123", "bucket": "acme-gcs", "accessID": "GOOGORIGINALACCESSID", "accessSecret": "GoogOriginalSecret"}'),
 (4, 'blob', 'azure', '{"authType": "key", "account": "acmestorageprod", "container": "backups", "key": "T3JpZ2luYWxBenVyZVN0b3JhZ2VLZXk=", "endpoint": "acmestorageprod.blob.core.windows.net"}'),
 (5, 'files', 'af', '{"authType": "sas", "account": "acmefilesprod", "sasToken": "?sv=2020-08-04&sig=OriginalSasSignature", "endpoint": "acmefilesprod.file.core.windows.net", "share": "projects"}');

CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT);
INSERT INTO web_hooks VALUES (1, 'chat', 'https://hooks.acme-corp.com/services/T000/B000/XXXX'), (2, 'ticketing', 'https://tickets.acme-corp.com/hook?key=HookSecret');

CREATE TABLE errors (id INTEGER PRIMARY KEY, code INTEGER, message TEXT);
INSERT INTO errors VALUES (1, 404, 'file not found');

CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT, name TEXT, email TEXT, role TEXT);
INSERT INTO access_control_entries VALUES
 (1, 'InternalUserModel', 'alice', 'Alice Smith', 'alice.smith@acme-corp.com', 'admin'),
 (2, 'InternalUserModel', 'bob.jones@acme-corp.com', '', NULL, 'operator'),
 (3, 'InternalUserModel', 'svc-readonly', 'Service account', NULL, 'viewer'),
 (4, 'InternalUserModel', 'joerg.demo@acme-corp.com', 'Jörg Demo-Leak', NULL, 'viewer');

CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, name TEXT, advanced_settings TEXT);
INSERT INTO clients VALUES
 (1, 'ClientModel', 'ws-042', '{"logLevel": "info"}'),
 (2, 'ProxyModel', 'dmz-proxy', '{"bindInterfaces": [{"address": "203.0.113.10", "port": 3839, "name": "eth0"}, {"address": "203.0.113.11", "port": 3840, "name": "eth1"}], "bindInterface": "203.0.113.10", "socksServerPort": 1081, "bindPort": 4000, "proxyServerLocalAddrs": ["10.20.30.60/32", "10.20.30.61/32"]}');

CREATE TABLE trackers (id INTEGER PRIMARY KEY, name TEXT, body_json TEXT);
INSERT INTO trackers VALUES
 (1, 'main', '{"addresses": [{"host": "tracker.acme-corp.com", "port": 3000}, {"host": "MANAGEMENT_HOST", "port": 3001}]}'),
 (2, 'single', '{"host": "198.51.100.7", "port": 3000, "secure": true}');

CREATE TABLE acl_passwords (id INTEGER PRIMARY KEY, user_id INTEGER, hash TEXT);
INSERT INTO acl_passwords VALUES (1, 1, '$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$hash');

CREATE TABLE groups (id INTEGER PRIMARY KEY, _type TEXT, name TEXT);
INSERT INTO groups VALUES (1, 'GroupModel', 'Workstations');

CREATE TABLE jobs (id INTEGER PRIMARY KEY, _type TEXT, name TEXT);
INSERT INTO jobs VALUES (1, 'SyncJobModel', 'Project sync'), (2, 'BackupJobModel', 'Nightly backup');

CREATE TABLE job_runs (id INTEGER PRIMARY KEY, job_id INTEGER, name TEXT, started_at INTEGER);
INSERT INTO job_runs VALUES (1, 1, 'Project sync #1', 1700000000), (2, 2, 'Nightly backup #7', 1700003600);

CREATE TABLE jobs_history (id INTEGER PRIMARY KEY, job_id INTEGER, event TEXT);
INSERT INTO jobs_history VALUES (1, 1, 'created'), (2, 2, 'started');

CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT, bytes INTEGER);
INSERT INTO transfers VALUES
 (1, 1, 'a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff', 'GORIGINALRWSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 'HORIGINALROSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 1024),
 (2, 2, 'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100', 'GORIGINALRWSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB', 'HORIGINALROSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB', NULL);

CREATE TABLE transfer_clients (id INTEGER PRIMARY KEY, transfer_id INTEGER, client_id INTEGER);
INSERT INTO transfer_clients VALUES (1, 1, 1);

CREATE TABLE dashboard (id INTEGER PRIMARY KEY, layout TEXT);
INSERT INTO dashboard VALUES (1, '{"widgets": ["jobs", "agents"]}');

-- Not in the registry: the tool leaves it as it is and warns about it.
CREATE TABLE custom_reports (id INTEGER PRIMARY KEY, title TEXT);
INSERT INTO custom_reports VALUES (1, 'Quarterly transfer volume');

-- Planted leaks, one of each kind, so that the audit has something to show: not in the
-- registry either, and holding what the rules replaced elsewhere (a token as text, another
-- token as UTF-16 in a blob, a person's name JSON-escaped) and secrets no rule knows (a
-- private key, a URL with a password).
CREATE TABLE support_notes (id INTEGER PRIMARY KEY, note TEXT, attachment BLOB);
INSERT INTO support_notes VALUES
 (1, 'CI token, do not share: DEMOLEAKTOKEN3333333333333333333333333333333333333333', NULL),
 (2, 'bootstrap token export attached', X'440045004D004F004C00450041004B0054004F004B0045004E003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400340034003400'),
 (3, '{"owner": "J\u00f6rg Demo-Leak"}', NULL),
 (4, '-----BEGIN EC PRIVATE KEY-----
DEMOLEAKPRIVATEKEYBODYAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
-----END EC PRIVATE KEY-----
', NULL),
 (5, 'mirror: sftp://demo:DemoLeakPassw0rd@198.51.100.99/backup', NULL);
COMMIT;
