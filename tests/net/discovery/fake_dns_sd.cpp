/*
 * Stands in for the DNS-SD client library behind a table of C functions. Starting a call creates a
 * handle backed by a pipe and, depending on the scripted mode, queues a reply. The browser polls
 * the pipe's read end and has the next reply run on its own thread; browse replies are queued by
 * the test instead. One mutex guards scripts, recorded calls, live handles and counters, and
 * changes the tests wait for are signalled on one condition variable. The fake must be alive
 * before the first call through the table and until the last.
 */
#include "net/discovery/fake_dns_sd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace QTX::zeroconf::test {

// The pipe holds one byte for each queued reply, so its read end is readable exactly while a reply
// is waiting.
struct fake_dns_sd::operation {
    int fds[2] = {-1, -1};
    std::deque<std::function<void()>> replies;
};

// The C functions get no pointer to a fake, so they find it here. Only one fake can therefore
// serve calls at a time, the one created last.
fake_dns_sd* fake_dns_sd::active = nullptr;

namespace {

// Copies the text, since the reply runs later on another thread when the caller's string may be
// gone. Null is kept apart from an empty text, because error replies hand null on to the callback.
std::optional<std::string> text(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

const char* c_text(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

// The handle is opaque to the browser, which only passes it back, so the address of the operation
// can serve as one.
DNSServiceRef as_ref(void* op) {
    return reinterpret_cast<DNSServiceRef>(op);
}

} // namespace

fake_dns_sd::fake_dns_sd() {
    active = this;
}

fake_dns_sd::~fake_dns_sd() {
    // Frees what the browser never released, without counting it as released.
    for (operation* op : live_) {
        ::close(op->fds[0]);
        ::close(op->fds[1]);
        delete op;
    }
    if (active == this) {
        active = nullptr;
    }
}

const dns_sd_calls& fake_dns_sd::calls() {
    // One table serves every fake, as the functions look up the active one at each call.
    static const dns_sd_calls table{&browse,  &resolve,        &query_record,
                                    &sock_fd, &process_result, &deallocate};
    return table;
}

void fake_dns_sd::set_browse(answer_mode mode) {
    std::lock_guard lock(mutex_);
    browse_mode_ = mode;
}

void fake_dns_sd::set_resolve(const std::string& instance_name, resolve_script script) {
    std::lock_guard lock(mutex_);
    resolve_scripts_[instance_name] = std::move(script);
}

void fake_dns_sd::set_query(const std::string& host, query_script script) {
    std::lock_guard lock(mutex_);
    query_scripts_[host] = script;
}

// Called with the lock held.
DNSServiceErrorType fake_dns_sd::start(answer_mode mode, DNSServiceRef* ref,
                                       std::function<void(DNSServiceRef)> reply) {
    *ref = nullptr;
    // The handle stays null and is not counted, so the caller has nothing to release.
    if (mode == answer_mode::no_handle) {
        return kDNSServiceErr_Unsupported;
    }
    auto* op = new operation;
    if (::pipe2(op->fds, O_CLOEXEC) != 0) {
        delete op;
        return kDNSServiceErr_NoMemory;
    }
    // From here on the handle counts as given, even if the call then reports an error: the caller
    // owes a release for it.
    live_.insert(op);
    ++given_;
    *ref = as_ref(op);
    if (mode == answer_mode::error_with_handle) {
        changed_.notify_all();
        return kDNSServiceErr_Unknown;
    }
    // In the remaining mode, never, the call succeeds but its pipe stays silent, which leaves the
    // caller to its own time limit.
    if (mode == answer_mode::answer || mode == answer_mode::error) {
        // The handle is captured by value, because ref points to a variable of the caller that may
        // have changed or gone when the reply runs.
        queue(op, [reply, r = *ref] { reply(r); });
    }
    changed_.notify_all();
    return kDNSServiceErr_NoError;
}

// Callers hold the lock, so the reply and its byte appear together to whoever processes them.
void fake_dns_sd::queue(operation* op, std::function<void()> reply) {
    op->replies.push_back(std::move(reply));
    const char byte = 1;
    (void)!::write(op->fds[1], &byte, 1);
}

bool fake_dns_sd::post_browse(DNSServiceFlags flags, std::uint32_t interface_index,
                              DNSServiceErrorType error, const char* name, const char* type,
                              const char* domain) {
    std::lock_guard lock(mutex_);
    // No browse is open before the browser has started one, after it was refused, or once its
    // handle was released.
    if (browse_op_ == nullptr) {
        return false;
    }
    queue(browse_op_,
          [this, flags, interface_index, error, n = text(name), t = text(type), d = text(domain)] {
              browse_reply_(flags, interface_index, error, n, t, d);
          });
    return true;
}

DNSServiceErrorType DNSSD_API fake_dns_sd::browse(DNSServiceRef* ref, DNSServiceFlags,
                                                  std::uint32_t, const char* type, const char*,
                                                  DNSServiceBrowseReply callback, void* context) {
    fake_dns_sd& self = *active;
    std::lock_guard lock(self.mutex_);
    self.browsed_type_ = type ? type : "";
    // An accepted browse has no reply of its own to give: it stays open and silent until the test
    // posts one.
    const auto mode =
        self.browse_mode_ == answer_mode::answer ? answer_mode::never : self.browse_mode_;
    const auto error = self.start(mode, ref, {});
    // A refused browse is not recorded as open even when it gave a handle, so wait_for_browse does
    // not succeed for it.
    if (error == kDNSServiceErr_NoError) {
        // The signal was already sent inside start, but a waiting test needs the lock to look, and
        // so sees these fields only once they are both set.
        self.browse_op_ = reinterpret_cast<operation*>(*ref);
        self.browse_reply_ = [r = *ref, callback, context](
                                 DNSServiceFlags flags, std::uint32_t interface_index,
                                 DNSServiceErrorType e, const std::optional<std::string>& name,
                                 const std::optional<std::string>& reply_type,
                                 const std::optional<std::string>& domain) {
            callback(r, flags, interface_index, e, c_text(name), c_text(reply_type), c_text(domain),
                     context);
        };
    }
    return error;
}

DNSServiceErrorType DNSSD_API fake_dns_sd::resolve(DNSServiceRef* ref, DNSServiceFlags,
                                                   std::uint32_t interface_index, const char* name,
                                                   const char* type, const char* domain,
                                                   DNSServiceResolveReply callback, void* context) {
    fake_dns_sd& self = *active;
    std::lock_guard lock(self.mutex_);
    const std::string instance = name ? name : "";
    const std::string service_type = type ? type : "";
    // Recorded before the script is looked at, so refused and unanswered calls are seen by the
    // tests too.
    self.resolves_.push_back({interface_index, instance, service_type, domain ? domain : ""});
    const auto found = self.resolve_scripts_.find(instance);
    const resolve_script script =
        found == self.resolve_scripts_.end() ? resolve_script{} : found->second;
    // Everything is captured by copy: the texts passed in need not outlive this call, and the
    // script may be replaced before the reply runs.
    return self.start(script.mode, ref, [=](DNSServiceRef r) {
        if (script.mode == answer_mode::error) {
            callback(r, 0, interface_index, kDNSServiceErr_Unknown, nullptr, nullptr, 0, 0, nullptr,
                     context);
            return;
        }
        // The type arrives with its final dot, so none is added after it: "Unit 7" with
        // "_kavrelmocap._tcp." gives "Unit 7._kavrelmocap._tcp.local.".
        const std::string full_name = instance + "." + service_type + "local.";
        // The port is passed on as scripted, already in network order.
        callback(r, 0, interface_index, kDNSServiceErr_NoError, full_name.c_str(),
                 script.host_target.c_str(), script.port_network, 0, nullptr, context);
    });
}

DNSServiceErrorType DNSSD_API fake_dns_sd::query_record(DNSServiceRef* ref, DNSServiceFlags,
                                                        std::uint32_t interface_index,
                                                        const char* name, std::uint16_t record_type,
                                                        std::uint16_t record_class,
                                                        DNSServiceQueryRecordReply callback,
                                                        void* context) {
    fake_dns_sd& self = *active;
    std::lock_guard lock(self.mutex_);
    const std::string host = name ? name : "";
    self.queries_.push_back({interface_index, host, record_type, record_class});
    const auto found = self.query_scripts_.find(host);
    const query_script script = found == self.query_scripts_.end() ? query_script{} : found->second;
    return self.start(script.mode, ref, [=](DNSServiceRef r) {
        if (script.mode == answer_mode::error) {
            callback(r, 0, interface_index, kDNSServiceErr_Unknown, nullptr, 0, 0, 0, nullptr, 0,
                     context);
            return;
        }
        // The record data is the 4 bytes of an IPv4 address, whatever record type was asked for;
        // 120 is its time to live in seconds.
        callback(r, kDNSServiceFlagsAdd, interface_index, kDNSServiceErr_NoError, host.c_str(),
                 record_type, record_class, 4, script.address.data(), 120, context);
    });
}

int DNSSD_API fake_dns_sd::sock_fd(DNSServiceRef ref) {
    fake_dns_sd& self = *active;
    std::lock_guard lock(self.mutex_);
    auto* op = reinterpret_cast<operation*>(ref);
    // The handle is looked up before it is followed, so one already released gives -1 and no
    // access to freed memory.
    return self.live_.count(op) ? op->fds[0] : -1;
}

DNSServiceErrorType DNSSD_API fake_dns_sd::process_result(DNSServiceRef ref) {
    fake_dns_sd& self = *active;
    std::function<void()> reply;
    {
        std::lock_guard lock(self.mutex_);
        auto* op = reinterpret_cast<operation*>(ref);
        // Without a queued reply this returns an error at once, where the read below would block
        // on an empty pipe.
        if (!self.live_.count(op) || op->replies.empty()) {
            return kDNSServiceErr_BadReference;
        }
        // Takes exactly one byte for the one reply removed, so the pipe stays readable while
        // further replies wait.
        char byte = 0;
        (void)!::read(op->fds[0], &byte, 1);
        reply = std::move(op->replies.front());
        op->replies.pop_front();
    }
    // Runs without the lock, since the callback may call back into the fake, and the mutex cannot
    // be taken twice by one thread. The reply was moved out first, so it survives even if the
    // callback releases the handle.
    reply();
    return kDNSServiceErr_NoError;
}

void DNSSD_API fake_dns_sd::deallocate(DNSServiceRef ref) {
    fake_dns_sd& self = *active;
    std::lock_guard lock(self.mutex_);
    auto* op = reinterpret_cast<operation*>(ref);
    // A handle that is unknown or already released is only counted, never followed. That count is
    // how the tests notice a double release.
    if (self.live_.erase(op) == 0) {
        ++self.stray_;
        self.changed_.notify_all();
        return;
    }
    // From now on post_browse answers false instead of queueing on a deleted operation.
    if (op == self.browse_op_) {
        self.browse_op_ = nullptr;
    }
    ::close(op->fds[0]);
    ::close(op->fds[1]);
    delete op;
    ++self.released_;
    self.changed_.notify_all();
}

template <typename Predicate>
bool fake_dns_sd::wait(std::chrono::milliseconds limit, Predicate ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, ready);
}

bool fake_dns_sd::wait_for_browse(std::chrono::milliseconds limit) {
    return wait(limit, [this] { return browse_op_ != nullptr; });
}

bool fake_dns_sd::wait_for_resolves(std::size_t count, std::chrono::milliseconds limit) {
    return wait(limit, [this, count] { return resolves_.size() >= count; });
}

bool fake_dns_sd::wait_for_queries(std::size_t count, std::chrono::milliseconds limit) {
    return wait(limit, [this, count] { return queries_.size() >= count; });
}

bool fake_dns_sd::wait_for_all_released(std::chrono::milliseconds limit) {
    // Before the first call nothing is live either, so at least one handle must have been given
    // for this to mean anything.
    return wait(limit, [this] { return given_ > 0 && live_.empty(); });
}

std::string fake_dns_sd::browsed_type() const {
    std::lock_guard lock(mutex_);
    return browsed_type_;
}

// Returns a copy, so a test can look through it while the browser's thread records more calls.
std::vector<resolve_call> fake_dns_sd::resolves() const {
    std::lock_guard lock(mutex_);
    return resolves_;
}

std::vector<query_call> fake_dns_sd::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::size_t fake_dns_sd::handles_given() const {
    std::lock_guard lock(mutex_);
    return given_;
}

std::size_t fake_dns_sd::handles_released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::size_t fake_dns_sd::stray_releases() const {
    std::lock_guard lock(mutex_);
    return stray_;
}

} // namespace QTX::zeroconf::test
