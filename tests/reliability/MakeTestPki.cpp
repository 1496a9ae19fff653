// Writes the test PKI's server and client files into a folder, for the crash script, which
// runs the sync command against tests/support/test_server.py outside of any C++ test.
//
//     reliability_pki FOLDER
//
// FOLDER then holds server.pem and server.key (localhost, 127.0.0.1, ::1), server-root.pem
// (the root a client must trust), client-ca.pem (the CA the server accepts client
// certificates from) and office.pem (a valid client identity: certificate and key).

#include "support/TestPki.h"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reliability_pki FOLDER\n");
        return 2;
    }
    try {
        namespace fs = std::filesystem;
        using vendaro::test::TestPki;
        const fs::path folder = argv[1];
        fs::create_directories(folder);
        const TestPki& pki = TestPki::instance();
        const auto copy = [&](const fs::path& from, const char* name) {
            fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        };
        copy(pki.serverCertificate(), "server.pem");
        copy(pki.serverKey(), "server.key");
        copy(pki.serverRoot(), "server-root.pem");
        copy(pki.clientCA(), "client-ca.pem");
        pki.install(vendaro::test::TestIdentity::valid, vendaro::test::IdentityFormat::pem, folder, "office.pem");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reliability_pki: %s\n", error.what());
        return 1;
    }
}
