#include "base/Base64.h"

#include <openssl/evp.h>

namespace vendaro {

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// EVP_DecodeBlock also takes padding in the middle and skips surrounding white space, so the
// form is checked here: alphabet characters, then at most two "=" at the very end.
bool isCanonicalForm(std::string_view text) {
    if (text.size() % 4 != 0)
        return false;
    std::size_t body = text.size();
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=')
        --body;
    for (std::size_t i = 0; i < body; ++i)
        if (!isAlphabet(text[i]))
            return false;
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (!isCanonicalForm(text))
        return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes; drop them again.
    std::size_t length = static_cast<std::size_t>(decoded);
    if (!text.empty() && text.back() == '=')
        --length;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --length;
    out.resize(length);
    return out;
}

} // namespace vendaro
