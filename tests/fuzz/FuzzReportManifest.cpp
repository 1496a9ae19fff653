// libFuzzer entry: the report manifest decoder and its rules must take any body without a
// crash, and an accepted set must give plain folder names and plain file names.
#include "base/Date.h"
#include "reports/ReportManifest.h"
#include "reports/SetFolderNames.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool isPlain(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = vendaro::decodeManifest(body);
    if (!manifest || !vendaro::validate(*manifest).ok())
        return 0;
    vendaro::parseInternetDateTime(manifest->created); // as the service stamps the files
    for (const auto& file : manifest->files)
        if (!isPlain(file.name) || file.size <= 0)
            __builtin_trap();
    for (const auto& name : vendaro::folderNameCandidates(manifest->set))
        if (!isPlain(name))
            __builtin_trap();
    return 0;
}
