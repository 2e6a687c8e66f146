#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cli_test {

// A network of its own for the programs a test starts, with only its loopback, up: the service
// listens on its default ports, where nothing else on the machine can answer and nothing of ours
// reaches anything else. A child process holds the namespace and each program joins it through
// nsenter; a normal user's namespace lies in a user namespace of its own, where that user is
// root. The test process itself stays where it is, as do the tests after it.
class private_network {
public:
    private_network();
    // Ends the holder; the namespace goes with the last program in it.
    ~private_network();
    private_network(const private_network&) = delete;
    private_network& operator=(const private_network&) = delete;

    // Empty once the namespace is up; else what failed, with the system's reason.
    const std::string& why_not() const { return why_not_; }
    // The command line that runs the program with these arguments in the namespace.
    std::vector<std::string> run(const std::vector<std::string>& program_and_args) const;

private:
    pid_t holder_ = -1;
    int release_ = -1;
    bool own_user_ = false;
    std::string why_not_;
};

} // namespace cli_test
