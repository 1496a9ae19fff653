// libFuzzer entry: the backup manifest decoder and its rules must take any body without a
// crash, and whatever they accept must name a plain, visible file.
#include "backup/Manifest.h"
#include "base/Date.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = vendaro::Manifest::decode(body);
    if (!manifest || !vendaro::validate(*manifest).ok())
        return 0;
    vendaro::parseInternetDateTime(manifest->created); // as the service stamps the file
    const std::string_view name = manifest->filename;
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos || manifest->size <= 0)
        __builtin_trap();
    return 0;
}
