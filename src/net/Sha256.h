#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vendaro {

// SHA-256 over data handed in piece by piece, as it is read or received.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when OpenSSL could not set up the digest; update and hex then do nothing.
    bool valid() const { return context_ != nullptr; }

    void update(const void* data, std::size_t size);
    // 64 lower-case hex digits of everything so far; ends the digest.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace vendaro
