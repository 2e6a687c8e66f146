#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace QTX::veltra {

// The host table's addresses by host name, names compared as the table compares them (case
// folded by the global locale), so that finding another address of a name costs one look-up
// instead of a walk of the whole table. Empty names are not kept. Not locked: its owner's lock
// guards it with the table.
class host_name_index {
public:
    using address_v4 = boost::asio::ip::address_v4;

    void add(const std::string& name, address_v4 address);
    void remove(const std::string& name, address_v4 address);
    // An address other than the one given that the name is kept at.
    std::optional<address_v4> other_address(const std::string& name, address_v4 address) const;

private:
    std::unordered_map<std::string, std::unordered_set<address_v4>> addresses_;
};

} // namespace QTX::veltra
