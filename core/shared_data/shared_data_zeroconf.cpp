// The discovery host table: the units this one knows, by IPv4 address.
#include "shared_data/shared_data.hpp"

#include <utility>

namespace QTX::veltra {

bool shared_data::insert_host_address(boost::asio::ip::address_v4 address,
                                      zeroconf::ip::service_info info) {
    std::lock_guard lock(host_mutex);
    // True for a new entry; a known address has its entry replaced.
    return hosts.insert_or_assign(address.to_uint(), std::move(info)).second;
}

} // namespace QTX::veltra
