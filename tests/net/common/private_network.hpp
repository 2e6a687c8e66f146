#pragma once

#include <functional>
#include <string>
#include <vector>

namespace QTX::test {

// Runs `body` on a thread of its own inside a network of its own (a new network namespace whose
// loopback interface is up and also holds the given IPv4 addresses), so that the services it
// starts and the clients it forks meet there and nowhere else. An address is a network of its own
// unless a prefix follows it ("10.10.0.1/24"): the loopback interface then keeps the whole range.
// Empty when the body ran; otherwise why the network could not be made (the body did not run).
std::string in_private_network(const std::vector<std::string>& addresses,
                               const std::function<void()>& body);

} // namespace QTX::test
