#pragma once

#include <memory>

namespace QTX::io {

// A network service as the manager holds it: started once, stopped at shutdown.
class net_service : public std::enable_shared_from_this<net_service> {
public:
    virtual ~net_service() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace QTX::io
