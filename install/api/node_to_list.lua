-- Converter script for the format "list": GET /?configuration=list answers what it prints, and
-- manager:save_configuration('name.list') writes it to the file. It prints the configured nodes
-- as one list document, one node per line.
local nodes = manager:configuration()
if nodes then
  print(tostring(nodes))
else
  print('{"type": "configuration_node_list", "items": []}')
end
