#pragma once

#include <dns_sd.h>

namespace QTX::zeroconf {

// The DNS-SD client calls the browser makes, gathered in one table so that a test can put a
// scripted stand-in where the library would be.
struct dns_sd_calls {
    decltype(&DNSServiceBrowse) browse;
    decltype(&DNSServiceResolve) resolve;
    decltype(&DNSServiceQueryRecord) query_record;
    decltype(&DNSServiceRefSockFD) sock_fd;
    decltype(&DNSServiceProcessResult) process_result;
    decltype(&DNSServiceRefDeallocate) deallocate;
};

// The system's DNS-SD client library.
const dns_sd_calls& library_dns_sd();

} // namespace QTX::zeroconf
