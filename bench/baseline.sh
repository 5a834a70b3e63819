#!/bin/sh
# The least work any correct sanitizer must do on a server database, done by the sqlite3 shell:
# copy the file, write the transfers info (folder id prefix -> job run name), rewrite in ONE
# transaction the same columns of the same rows that the tool's rules replace, with values that
# SQL makes up (randomblob, random), and rebuild the file with VACUUM. It keeps no replacement
# maps and makes no keys or certificates (see bench_crypto_floor for the per-row cryptography).
#
#   sh bench/baseline.sh DB [OUT_DIR]
#
# Writes OUT_DIR/data.baseline.db and OUT_DIR/transfers_info.json; OUT_DIR defaults to
# baseline_output beside DB and is created when missing.
set -eu

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
  echo "usage: $0 DB [OUT_DIR]" >&2
  exit 2
fi
db="$1"
[ -f "$db" ] || { echo "$0: no such file: $db" >&2; exit 1; }
out_dir="${2:-$(dirname "$db")/baseline_output}"
mkdir -p "$out_dir"
copy="$out_dir/data.baseline.db"
info="$out_dir/transfers_info.json"
rm -f "$copy" "$copy-journal"

cp "$db" "$copy"

sqlite3 -bail "$copy" >/dev/null <<SQL
.once '$info'
SELECT json_group_object(upper(substr(t.folderid, 1, 40)), r.name)
FROM transfers AS t JOIN job_runs AS r ON r.id = t.job_run_id;

BEGIN;

UPDATE transfers SET folderid = lower(hex(randomblob(32))),
                     rw_secret = 'G' || substr(hex(randomblob(33)), 1, 52),
                     ro_secret = 'H' || substr(hex(randomblob(33)), 1, 52);

UPDATE bootstrap_tokens SET token = substr(hex(randomblob(33)), 1, 52);
UPDATE api_tokens SET token = substr(hex(randomblob(33)), 1, 52);
UPDATE web_hooks SET url = 'http://192.168.1.' || (random() & 255) || ':' || (49152 + (random() & 16383)) || '/';

UPDATE profiles SET settings = json_set(settings,
  '\$.settings[0].values."folder_defaults.known_hosts"',
    '192.168.1.' || (random() & 255) || ':' || (49152 + (random() & 16383)) || ';192.168.1.'
    || (random() & 255) || ':' || (49152 + (random() & 16383)) || ';192.168.1.' || (random() & 255),
  '\$.settings[0].values.custom_tracker',
    '192.168.1.' || (random() & 255) || ':' || (49152 + (random() & 16383)),
  '\$.settings[0].values.server_origin', '192.168.1.' || (random() & 255));

UPDATE clients SET advanced_settings = json_set(advanced_settings,
  '\$.bindInterfaces[0].address', (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255),
  '\$.bindInterfaces[0].port', 49152 + (random() & 16383),
  '\$.bindInterface', (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255),
  '\$.socksServerPort', 1080,
  '\$.bindPort', 3328,
  '\$.proxyServerLocalAddrs', json_array(
    (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '/32',
    (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '/32'))
WHERE _type = 'ProxyModel';

UPDATE trackers SET body_json = json_set(body_json,
  '\$.addresses[0].host', (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255) || '.' || (random() & 255),
  '\$.addresses[0].port', 49152 + (random() & 16383));

UPDATE notification_destinations SET email = 'user' || (random() & 1048575) || '@example.invalid'
WHERE email LIKE '%_@_%._%';

UPDATE access_control_entries SET
  username = CASE WHEN username IS NULL OR username = '' THEN NULL ELSE 'user' || (rowid * 7919 % 1048576) || '@example.invalid' END,
  name = CASE WHEN name IS NULL OR name = '' THEN NULL ELSE 'user' || (rowid * 7919 % 1048576) || '@example.invalid' END,
  email = CASE WHEN email IS NULL OR email = '' THEN NULL ELSE 'user' || (rowid * 7919 % 1048576) || '@example.invalid' END
WHERE username LIKE '%_@_%._%' OR name LIKE '%_@_%._%' OR email LIKE '%_@_%._%';

UPDATE storage_configs SET config = json_replace(config,
  '\$.accessID', 'AKIA' || substr(hex(randomblob(8)), 1, 16),
  '\$.accessSecret', hex(randomblob(20)),
  '\$.bucket', 'bucket-' || lower(hex(randomblob(4))),
  '\$.region', 'us-west-2',
  '\$.endpoint', CASE type WHEN 's3c' THEN '192.168.1.' || (random() & 255) || ':' || (49152 + (random() & 16383))
                           WHEN 'azure' THEN 'blob.core.windows.net'
                           WHEN 'af' THEN 'file.core.windows.net'
                           ELSE json_extract(config, '\$.endpoint') END,
  '\$.project', 'project-' || lower(hex(randomblob(4))),
  '\$.account', 'account' || lower(hex(randomblob(4))),
  '\$.container', 'container-' || lower(hex(randomblob(4))),
  '\$.key', hex(randomblob(64)),
  '\$.sasToken', '?sv=2020-08-04&sig=' || hex(randomblob(32)));

UPDATE app_config SET settings = json_replace(settings,
  '\$.clientconfig.host', '192.168.1.' || (random() & 255),
  '\$.peerCert', '-----BEGIN CERTIFICATE-----' || char(10) || hex(randomblob(600)) || char(10) || '-----END CERTIFICATE-----' || char(10),
  '\$.peerCertPrivateKey', '-----BEGIN RSA PRIVATE KEY-----' || char(10) || hex(randomblob(1200)) || char(10) || '-----END RSA PRIVATE KEY-----' || char(10),
  '\$.webCert', '-----BEGIN CERTIFICATE-----' || char(10) || hex(randomblob(600)) || char(10) || '-----END CERTIFICATE-----' || char(10),
  '\$.webCertPrivateKey', '-----BEGIN RSA PRIVATE KEY-----' || char(10) || hex(randomblob(1200)) || char(10) || '-----END RSA PRIVATE KEY-----' || char(10),
  '\$.pd.username', 'owner' || (random() & 1048575) || '@example.invalid',
  '\$.pd.password', 'nocredential',
  '\$.clientId', substr(hex(randomblob(33)), 1, 52),
  '\$.clientSecret', substr(hex(randomblob(33)), 1, 52),
  '\$.authority', 'cimdcnowrpgrg')
WHERE settings IS NOT NULL AND settings <> '';
UPDATE app_config SET settings = json_set(settings,
  '\$.from', 'mail' || (random() & 1048575) || '@example.invalid',
  '\$.host', 'smtp.gmail.com',
  '\$.port', 587,
  '\$.auth.user', 'mail' || (random() & 1048575) || '@example.invalid',
  '\$.auth.pass', 'nocredential')
WHERE json_extract(settings, '\$._type') = 'smtp';
UPDATE app_config SET settings = json_set(settings,
  '\$.hostname', '192.168.1.' || (random() & 255),
  '\$.port', '',
  '\$.username', 'ACESOOEYLN\\BGST',
  '\$.password', 'nocredential')
WHERE json_extract(settings, '\$.type') = 'ADLDAP';

COMMIT;
VACUUM;
SQL
