#include "net/Sha256.h"

#include <openssl/evp.h>

namespace vendaro {

namespace {

// Fetched once: an implicit fetch for every digest is a lookup under a lock in OpenSSL 3,
// which shows when hundreds of small report files are checked.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

} // namespace

struct Sha256::Context {
    ~Context() { EVP_MD_CTX_free(context); }
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() {
    auto context = std::make_unique<Context>();
    context->context = EVP_MD_CTX_new();
    if (context->context && sha256Algorithm() && EVP_DigestInit_ex(context->context, sha256Algorithm(), nullptr) == 1)
        context_ = std::move(context);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (context_ && size > 0)
        EVP_DigestUpdate(context_->context, data, size);
}

std::string Sha256::hex() {
    if (!context_)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->context, digest, &length) != 1)
        length = 0;
    context_.reset();
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0f]);
    }
    return text;
}

} // namespace vendaro
