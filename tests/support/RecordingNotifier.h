#pragma once

#include "ui/Notifier.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vendaro::test {

// A notification as the controller posted it.
struct Posted {
    std::string title, body;
    std::optional<std::filesystem::path> file;
};

// Keeps the notifications instead of showing them.
class RecordingNotifier final : public Notifier {
public:
    void setUp() override {}
    void post(const std::string& title, const std::string& body,
              const std::optional<std::filesystem::path>& file) override {
        posted.push_back({title, body, file});
        if (whilePosting)
            whilePosting(posted.back());
    }
    void setOnActivate(ActivateHandler) override {}
    std::vector<std::string> titles() const {
        std::vector<std::string> result;
        for (const Posted& p : posted)
            result.push_back(p.title);
        return result;
    }
    std::vector<Posted> posted;
    // Called with each notification as it is posted.
    std::function<void(const Posted&)> whilePosting;
};

} // namespace vendaro::test
