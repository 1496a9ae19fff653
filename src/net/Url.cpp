/*
 * Builds request URLs by percent-encoding one path component at a time onto the stored text, and
 * finds the host by slicing the text after the scheme separator.
 */
#include "net/Url.h"

#include "base/AsciiText.h"

namespace vendaro {

Url Url::appending(std::string_view component) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = text_;
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    // Example: "a b" appends a%20b, ".." appends %2E%2E, and "a..b" keeps its dots, because only a
    // component that is exactly "." or ".." is encoded.
    for (unsigned char c : component) {
        const bool unreserved =
            isAsciiAlphanumeric(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
        // "." and ".." alone would be resolved as path steps by the server.
        if (unreserved && !(c == '.' && (component == "." || component == ".."))) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return Url(std::move(out));
}

std::string Url::host() const {
    auto start = text_.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = text_.find_first_of(":/", start);
    if (end != std::string::npos && text_[end] == ':' && start < text_.size() && text_[start] == '[')
        end = text_.find(']', start) + 1; // an IPv6 literal keeps its brackets
    return text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace vendaro
