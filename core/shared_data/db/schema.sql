-- The user database of a new installation: every table the system reads and writes, and the
-- rows it needs before the first open. The system opens a copy of the file made from this text;
-- it never creates the file or these tables itself. The build makes the file with
--   sqlite3 -bail user.db ".read schema.sql"
-- and keeps it readable by its owner only: the wifi table holds passwords.
--
-- An older file lacks node.uuid, node.node_settings_key, the index node_uuid, node_version,
-- node_settings or node_settings.time_step; the system adds those when it opens such a file, with
-- the same definitions as below. "version" must stay non-empty: a file without it is refused.

BEGIN TRANSACTION;

CREATE TABLE system (
  name TEXT PRIMARY KEY NOT NULL,
  value TEXT,
  description TEXT);

CREATE TABLE node_type (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE);

CREATE TABLE node (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  node_type_key INTEGER,
  uri TEXT,
  source TEXT,
  uuid TEXT,
  node_settings_key INTEGER NULL);
CREATE UNIQUE INDEX node_uuid ON node (  node_type_key,uri,uuid);

CREATE TABLE node_settings (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT,
  gselect NUMBER,
  time_step NUMBER,
  gain NUMBER,
  gain_sensor NUMBER,
  track_gyroscope_bias NUMBER,
  pipeline_select NUMBER,
  UNIQUE (name));

CREATE TABLE node_version (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  version INTEGER,
  node_type_key INTEGER NULL,
  node_settings_key INTEGER NULL,
  UNIQUE(version,node_type_key));

CREATE TABLE calibrate_gselect (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  value REAL NOT NULL UNIQUE);

CREATE TABLE location (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT,
  canonical_address TEXT,
  latitude REAL,
  longitude REAL,
  elevation REAL,
  active INTEGER NOT NULL DEFAULT 0);

-- location_key 0: valid at every location.
CREATE TABLE calibrate (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  calibrate_gselect_key INTEGER,
  location_key INTEGER NOT NULL DEFAULT 0,
  node_key INTEGER,
  ax_bias REAL, ax_scale REAL, ay_bias REAL, ay_scale REAL, az_bias REAL, az_scale REAL,
  mx_bias REAL, mx_scale REAL, my_bias REAL, my_scale REAL, mz_bias REAL, mz_scale REAL,
  gx_bias REAL, gx_scale REAL, gy_bias REAL, gy_scale REAL, gz_bias REAL, gz_scale REAL);
CREATE INDEX calibrate_node ON calibrate (node_key,calibrate_gselect_key,location_key);

-- Body dimensions in centimetres.
CREATE TABLE ractor (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE,
  height REAL,
  arm REAL,
  leg REAL,
  active INTEGER NOT NULL DEFAULT 0);

CREATE TABLE name_map (
  name TEXT PRIMARY KEY NOT NULL,
  value TEXT);

-- hwid is the access point's hardware address, or "Any" for every access point of the network.
CREATE TABLE wifi (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  hwid TEXT,
  essid TEXT,
  password TEXT,
  active INTEGER NOT NULL DEFAULT 0);

-- id is the exporter plug-in's name.
CREATE TABLE export_type (
  key INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE);

CREATE TABLE export_type_extension (
  export_type_key INTEGER NOT NULL,
  extension TEXT NOT NULL,
  UNIQUE (export_type_key,extension));

-- System configurations offered for choice: name, shown value, description. Empty in a new
-- installation, which then offers what it finds in its folders.
CREATE TABLE system_conf (
  name TEXT PRIMARY KEY NOT NULL,
  value TEXT,
  description TEXT);

INSERT INTO system (name,value,description) VALUES
  ('version','1','revision of this file''s tables; the system refuses a file without it'),
  ('bind_local_service','1','services listen on the loopback address only; 0 opens them to the network'),
  ('export_type','csv','file type of take exports'),
  ('auto_export','0','1 exports every take when its recording stops'),
  ('use_remote_bus',NULL,'1: enumerate("") also asks the units of the host table; 0: it does not; unset: it does unless VELTRA_ENABLE_REMOTE_BUS is 0'),
  ('zeroconf_hostname',NULL,'IPv4 addresses, separated by commas, of units that serve the remote bus on port 32076, added to the host table when the database opens'),
  ('remote_bus_handshake_phrase',NULL,'phrase of the remote-bus handshake pair (29 characters ending in a colon); empty: the built-in one'),
  ('remote_bus_handshake_constant',NULL,'UUID text of the remote-bus handshake pair; empty: the built-in one'),
  ('http_allow_origin','','origins of other sites ("http://host:port", blank- or comma-separated) whose pages may call the HTTP and monitor services and read their replies'),
  ('http_allow_host','','further names of this unit (blank- or comma-separated, any port) by which browsers may reach the HTTP and monitor services; 127.0.0.1, localhost, [::1] and the addresses they listen on always pass'),
  ('service_allow_uid','','further users (uids, blank- or comma-separated) whose programs on this machine may run Lua through the console and the HTTP service; the service''s own user and root always may'),
  ('service_connection_limit','1024','connections each network service holds open at once; more are closed as soon as they come'),
  ('stream_frame_queue','4','frames a streaming client may have waiting; a newer frame takes the place of the oldest');

-- The source type names of node addresses.
INSERT INTO node_type (key,name) VALUES (1,'bus'),(2,'file'),(4,'serial'),(5,'usb');

-- The default node's filter settings; the system updates this row and never inserts it.
INSERT INTO node_settings (key,name,gselect,time_step,gain,gain_sensor,track_gyroscope_bias,pipeline_select)
  VALUES (0,'default',2,0.01,0.5,1,1,0);

-- Accelerometer ranges in g under which calibrations are kept.
INSERT INTO calibrate_gselect (key,value) VALUES (1,2),(2,4),(3,6),(4,8),(5,16);

INSERT INTO export_type (key,id) VALUES (1,'csv'),(2,'bvh');
INSERT INTO export_type_extension (export_type_key,extension) VALUES (1,'csv'),(2,'bvh');

COMMIT;
