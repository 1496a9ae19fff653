#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vendaro {

// Desktop notifications. The rest of the program only posts a title, a body and an optional
// file; a click on a notification that carries a file hands that file to onActivate.
//
// Main queue only: setUp, post and the handler all run there.
class Notifier {
public:
    using ActivateHandler = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~Notifier() = default;

    // Once at launch, before the first post.
    virtual void setUp() = 0;
    // Returns at once; a notification that cannot be shown is only logged.
    virtual void post(const std::string& title, const std::string& body,
                      const std::optional<std::filesystem::path>& file) = 0;
    virtual void setOnActivate(ActivateHandler handler) = 0;
};

} // namespace vendaro
