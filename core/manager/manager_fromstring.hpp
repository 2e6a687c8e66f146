#pragma once

#include "lua/values/lua_location.hpp"

#include <string>

// Readers of the location and actor documents: the files the manager saves (JSON lists of
// "type" "location_list" and "ractor_list"), a geocoding answer (XML "geocode" with "location"
// elements) and an XML actor document ("ractor" with "definition" elements). The first item that
// reads whole wins; a bad item is skipped, bad content never throws.
namespace QTX::veltra {

// Sets key, name, address, latitude, longitude, elevation and active; false leaves `location`
// as it was.
bool from_string(const std::string& text, lua_location& location);

// Sets name, height, arm and leg (key and active stay); false leaves `ractor` as it was.
bool from_string(const std::string& text, lua_ractor& ractor);

} // namespace QTX::veltra
