-- Start-up script of a Veltra installation. The core runs it once per start (and again after a
-- restart, in a fresh Lua state). Every result is checked: what fails is reported on the
-- program's output and, through the script's reply, in the system log.
--
-- The script may be run again in the same state (a console request, or an HTTP request for the
-- file, which runs it as a Lua page); the guard below makes that a no-op, so no service is asked
-- for twice and no setting is applied twice.
if veltra_bootstrap then
  return
end
veltra_bootstrap = true

local function report(text)
  print(text)
  manager:print(text .. '\n')
end

-- The log and the user database come first. The database holds "bind_local_service", which keeps
-- the services on the loopback address; a service created before it is open, or without it,
-- would listen on every address. So without a database no service is started at all.
--
-- A log file that cannot be opened is something in the data folder to set right (a FIFO, a
-- folder, a file of another user, a link to the database or to the lock file, a file that holds
-- something other than a log: the core refuses to empty these): the start fails, so veltra-cli
-- ends with exit code 3 naming the file. A full disk is no such failure: the log writes its head
-- once there is room.
if not manager:log('log.json') then
  report('failed to open system log file "log.json", no network service started')
  error('no system log file, the lines before this one say why', 0)
end

-- The template beside this script is copied into the data folder the first time. A file there
-- that cannot be opened is left as it is; the core logged its path, the cause and what to do
-- (set a damaged file aside; nothing for a file another program holds for the moment). The start
-- fails, so veltra-cli ends with exit code 3.
local database_open = manager:open_database('user.db')
if not database_open then
  report('failed to open user database "user.db", no network service started')
  error('no user database, the lines before this one say why', 0)
end

if not manager:load_plugin('') then
  report('failed to load plugins, take export is not available')
end
if not manager:initialize_session() then
  report('failed to initialize session')
end

-- The functions the open-file call (veltra-cli -f) and the JSON-RPC route of the HTTP service
-- call. Every function answers a truth value and a message that is never nil.
node = {}

function node.get_data_path()
  local preference = manager:get_preference()
  if preference and preference.data_path ~= '' then
    return true, preference.data_path
  end
  return false, 'the data folder is not known'
end

-- Stops what reads and records, then closes the sources, so that a new document may be opened.
function node.close()
  if manager:is_taking() and not manager:stop_take() then
    return false, 'failed to stop take'
  end
  if manager:is_reading('') and not manager:stop('') then
    return false, 'failed to stop sources'
  end
  if manager:connected() and not manager:close('') then
    return false, 'failed to close sources'
  end
  return true, 'closed'
end

function node.erase()
  if manager:is_configured('') and not manager:erase('') then
    return false, 'failed to erase configuration'
  end
  return true, 'erased'
end

function node.open(path)
  path = tostring(path or '')
  if manager:open(path) then
    return true, 'opened "' .. path .. '"'
  end
  return false, 'failed to open "' .. path .. '"'
end

-- Exports through JSON-RPC stay inside the data folder and write only the file types of the
-- shipped exporters: a name relative to the data folder, without "." or ".." parts, whose
-- extension belongs to the exporter asked for, that lies in the data folder once every link on
-- its way is followed and is no link itself. An existing file of that name must be a regular
-- file of the same kind (a database, a log or any other binary file is never written over). The
-- take read is one found below a root of the search path, links followed, as the file lookups of
-- the web interface find theirs: a take elsewhere on the machine is never read.
local exporter_extension = { csv = 'csv', bvh = 'bvh' }

local function is_plain_relative(name)
  if name == '' or name:find('[%c\\]') or name:sub(1, 1) == '/' then
    return false
  end
  for part in (name .. '/'):gmatch('(.-)/') do
    if part == '' or part == '.' or part == '..' then
      return false
    end
  end
  return true
end

-- What the exporter of the type writes first: BVH opens with its hierarchy, CSV is plain text.
local function is_same_kind(path, kind)
  local file = io.open(path, 'rb')
  if not file then
    return true
  end
  local head, failure = file:read(512)
  file:close()
  if failure then
    return false -- a folder, or a file that cannot be read
  end
  head = head or ''
  if head:find('\0', 1, true) then
    return false
  end
  if kind == 'bvh' then
    return head:sub(1, 9) == 'HIERARCHY'
  end
  return true
end

function node.export(output, take, options, kind, mode)
  output = tostring(output or '')
  local extension = (output:match('%.([^./]+)$') or ''):lower()
  kind = tostring(kind or ''):lower()
  if kind == '' then
    kind = extension
  end
  if exporter_extension[kind] == nil or exporter_extension[kind] ~= extension then
    return false, 'export writes only .csv and .bvh files of their own exporter'
  end
  if not is_plain_relative(output) then
    return false, 'export writes only inside the data folder'
  end
  local found, folder = node.get_data_path()
  if not found then
    return false, folder
  end
  local target = folder .. '/' .. output
  -- A link in the data folder (the file itself or a folder on the way) must not carry the
  -- write elsewhere.
  if not manager:is_data_file(target) then
    return false, 'export writes only inside the data folder'
  end
  if not is_same_kind(target, kind) then
    return false, 'export never writes over a file of another kind'
  end
  take = tostring(take or '')
  if manager:file_canonical(take) == '' then
    return false, 'export reads only takes inside the data folder'
  end
  if manager:export(target, take, tostring(options or ''), kind,
                    math.tointeger(tonumber(mode) or 0) or 0) then
    return true, output
  end
  return false, 'failed to export "' .. output .. '"'
end

-- JSON-RPC: the HTTP route calls node.json.command_to_jsonrpc(method, ...) and puts the returned
-- JSON text into its reply. Only commands that read state, stream or record are offered;
-- anything that runs code, changes paths or settings, or reaches outside is refused.
node.json = {}

local jsonrpc_command = {
  is_configured = true, is_connected = true, is_reading = true, is_taking = true,
  have_take = true, connect = true, start = true, stop = true, close = true,
  start_take = true, stop_take = true, get_take = true, configuration = true,
  get_preference = true, get_system_info = true, get_export_type_list = true,
  get_location_list = true, trigger_state_change = true, export = true,
}

local json_escape = {
  ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f', ['\n'] = '\\n',
  ['\r'] = '\\r', ['\t'] = '\\t',
}

function node.json.encode(value)
  local kind = type(value)
  if value == nil then
    return 'null'
  elseif kind == 'boolean' then
    return tostring(value)
  elseif kind == 'number' then
    if math.type(value) == 'integer' then
      return string.format('%d', value)
    end
    -- JSON has no text for a number that is not finite.
    if value ~= value or value == math.huge or value == -math.huge then
      return 'null'
    end
    return string.format('%.17g', value)
  elseif kind == 'string' then
    return '"' .. value:gsub('[%c"\\]', function(c)
      return json_escape[c] or string.format('\\u%04x', c:byte())
    end) .. '"'
  elseif kind == 'userdata' then
    -- Every value a command hands out prints itself as a JSON document.
    return tostring(value)
  end
  error('cannot write a ' .. kind .. ' as JSON', 0)
end

function node.json.command_to_jsonrpc(method, ...)
  if not jsonrpc_command[method] then
    error('method "' .. tostring(method) .. '" is not offered over JSON-RPC', 0)
  end
  if method == 'export' then
    local done, message = node.export(...)
    if not done then
      error(message, 0)
    end
    return node.json.encode(message)
  end
  return node.json.encode(manager[method](manager, ...))
end

-- The network services on their fixed ports, only with the database open (see above).
if database_open then
  local services = {
    { 'console', 32075 },
    { 'device_configurable', 32076 },
    { 'device_preview', 32077 },
    { 'device_sensor', 32078 },
    { 'device_raw', 32079 },
    { 'http', 32080 },
    { 'monitor', 32081 },
  }
  for _, s in ipairs(services) do
    local called, service = pcall(manager.service, manager, s[1], s[2])
    if not called then
      report('failed to start service "' .. s[1] .. '" on port ' .. s[2] .. ', ' .. tostring(service))
    elseif not service then
      report('failed to create service "' .. s[1] .. '" on port ' .. s[2])
    end
  end
end

-- The configuration the user saved as the default, else the sample take of the installation,
-- which plays without any hardware.
for _, name in ipairs({ 'default/configuration.json', 'default/playback.json' }) do
  if manager:file_exists(name) then
    if manager:load_configuration(name) then
      break
    end
    report('failed to load configuration file "' .. name .. '"')
  end
end
