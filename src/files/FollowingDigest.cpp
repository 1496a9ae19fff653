/*
 * Wraps a FollowingReader whose consume callback updates a SHA-256 context and then an optional
 * second consumer, and whose restart callback reinitialises both; finish() joins the reader and
 * finalises the digest. A context that failed is remembered in contextFailed_ and surfaces only at
 * finish() as ENOMEM.
 */
#include "files/FollowingDigest.h"

#include "files/FileChecks.h"

#include <cerrno>
#include <openssl/evp.h>

namespace vendaro {

void FollowingDigest::ContextFree::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

FollowingDigest::FollowingDigest(std::filesystem::path file) : FollowingDigest(std::move(file), nullptr, nullptr) {}

FollowingDigest::FollowingDigest(std::filesystem::path file, FollowingReader::Consume alsoConsume,
                                 FollowingReader::Restart alsoRestart)
    : context_(EVP_MD_CTX_new()),
      contextFailed_(!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1),
      alsoConsume_(std::move(alsoConsume)), alsoRestart_(std::move(alsoRestart)),
      reader_(
          std::move(file),
          [this](const unsigned char* data, std::size_t size) {
              // Runs on the reader thread; context_ and contextFailed_ are already set because
              // reader_ is the last member.
              if (!contextFailed_)
                  EVP_DigestUpdate(context_.get(), data, size);
              if (alsoConsume_)
                  alsoConsume_(data, size);
          },
          [this] { restart(); }) {}

FollowingDigest::~FollowingDigest() = default;

void FollowingDigest::restart() {
    if (!contextFailed_)
        contextFailed_ = EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
    if (alsoRestart_)
        alsoRestart_();
}

Result<std::string> FollowingDigest::finish() {
    const Status read = reader_.finish();
    if (!read)
        return read.error();
    // Checked after the read so that a read error is reported in preference to the context
    // failure.
    if (contextFailed_)
        return SystemError::posix(ENOMEM);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return lowerHex(digest, length);
}

} // namespace vendaro
