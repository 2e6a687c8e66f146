-- Converter script for the format "list": GET /?configuration=list answers what it returns, and
-- manager:save_configuration('name.list') writes it to the file. It returns the configured nodes
-- as one list document, one node per line.
local nodes = manager:configuration()
if nodes then
  return tostring(nodes)
end
return '{"type": "configuration_node_list", "items": []}'
