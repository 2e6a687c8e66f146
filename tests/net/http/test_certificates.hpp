#pragma once

#include <string>
#include <vector>

namespace QTX::veltra::test {

// A throwaway certification authority and a server certificate it signed, PEM-encoded, made
// afresh by the test process and valid for a day.
struct test_certificates {
    std::string authority;
    std::string server_certificate;
    std::string server_key;
};

// Issues a server certificate naming the given hosts (DNS names in its subject alternative
// names) under a new authority.
test_certificates make_test_certificates(const std::vector<std::string>& dns_names);

} // namespace QTX::veltra::test
