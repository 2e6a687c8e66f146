/*
 * Computes and checks the handshake answer by which units show they hold the same pair. Checking
 * rebuilds the expected answer from the key, the remote uuid and the challenge and compares it
 * with the received text, so both ends must feed identical inputs. The overloads without a key use
 * the built-in pair.
 */
#include "foundation/base64.hpp"
#include "sources/bus_protocol.hpp"

#include <array>
#include <mbedtls/sha256.h>

namespace QTX::veltra::bus_protocol {

namespace {

constexpr std::size_t kDigestSize = 32;

// Compares every byte whatever the first difference, so the time taken tells nothing about
// where a forged answer went wrong.
bool same_bytes(const std::string& a, const std::string& b) {
    // The expected length follows from the digest size, not from the secrets, so returning early
    // here discloses nothing about them.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

} // namespace

const handshake_key& default_handshake_key() {
    static const handshake_key key{"Veltra remote-unit handshake:",
                                   "bcd10fb0-947c-4eb4-9a6f-dff17eff7c72"};
    return key;
}

bool construct_handshake(const handshake_key& key, const std::string& remote_uuid,
                         const std::string& challenge, std::string& out) {
    if (remote_uuid.empty() || challenge.empty()) {
        return false;
    }
    const std::string joined = key.phrase + remote_uuid + ":" + challenge + ":" + key.constant;
    std::array<unsigned char, kDigestSize> digest{};
    // The last argument 0 selects SHA-256; 1 would give the shorter SHA-224.
    if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
                           digest.data(), 0) != 0) {
        return false;
    }
    std::string text = utility::base64::encode(
        std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (text.empty()) {
        return false;
    }
    // Assigned only once hashing and encoding have succeeded, so a failed call leaves the caller's
    // text as it was.
    out = std::move(text);
    return true;
}

bool construct_handshake(const std::string& remote_uuid, const std::string& challenge,
                         std::string& out) {
    return construct_handshake(default_handshake_key(), remote_uuid, challenge, out);
}

bool verify_handshake(const handshake_key& key, const std::string& remote_uuid,
                      const std::string& challenge, const std::string& received) {
    std::string expected;
    // An empty answer is refused before any hashing, and an empty uuid or challenge fails inside
    // construct_handshake, so neither can match.
    if (received.empty() || !construct_handshake(key, remote_uuid, challenge, expected)) {
        return false;
    }
    return same_bytes(expected, received);
}

bool verify_handshake(const std::string& remote_uuid, const std::string& challenge,
                      const std::string& received) {
    return verify_handshake(default_handshake_key(), remote_uuid, challenge, received);
}

} // namespace QTX::veltra::bus_protocol
