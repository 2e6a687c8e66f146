-- A minimal start-up script for running the service from the build tree until an installation
-- supplies its own: the user database (copied from the template on first use), the Lua console
-- on its default port, and the `node` functions that `veltra-cli -f` calls.
manager:open_database('user.db')

if not manager:service('console', 32075) then
  manager:print('the console service could not listen on port 32075\n')
end

node = node or {}

function node.get_data_path()
  local preference = manager:get_preference()
  if preference and preference.data_path ~= '' then
    return true, preference.data_path
  end
  return false, 'the data folder is not known'
end

function node.close()
  return manager:close('')
end

function node.erase()
  return true
end

function node.open(path)
  if manager:open(path) then
    return true, 'opened ' .. path
  end
  return false, 'failed to open ' .. path
end
