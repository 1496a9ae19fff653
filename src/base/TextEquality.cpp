#include "base/TextEquality.h"

#include "base/Utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vendaro {

namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

std::string canonicalText(std::string_view text) {
    // ASCII is always in NFC (skips ICU on the common path). Invalid UTF-8 stays as its bytes:
    // fromUTF8 would turn every ill-formed sequence into U+FFFD, and then two different byte
    // strings (paths in a legacy encoding) would compare equal.
    if (isAscii(text) || !isValidUtf8(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    if (isAscii(a) && isAscii(b))
        return false;
    return canonicalText(a) == canonicalText(b);
}

} // namespace vendaro
