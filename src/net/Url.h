#pragma once

#include <string>
#include <string_view>

namespace vendaro {

// An absolute URL. Request URLs are built by appending path components one at a time.
class Url {
public:
    Url() = default;
    explicit Url(std::string text) : text_(std::move(text)) {}

    // Joins with a single "/"; characters outside the unreserved set are percent-encoded,
    // so a component can never add a path level or a query of its own.
    Url appending(std::string_view component) const;

    // "https://host:8443" gives "host".
    std::string host() const;

    const std::string& text() const { return text_; }
    bool operator==(const Url&) const = default;

private:
    std::string text_;
};

} // namespace vendaro
