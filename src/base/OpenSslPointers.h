#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace vendaro {

// OpenSSL objects owned by std::unique_ptr, each freed by its own function.
template <class T, void (*Free)(T*)> struct OpenSslFree {
    void operator()(T* object) const { Free(object); }
};

namespace openssl_detail {
inline void freeCertificates(STACK_OF(X509) * list) {
    sk_X509_pop_free(list, X509_free);
}
} // namespace openssl_detail

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslFree<PKCS12, PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
// A certificate list together with the certificates in it.
using X509ListPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), openssl_detail::freeCertificates>>;

} // namespace vendaro
