// libFuzzer entry: any stored record list decodes without a crash, and what decodes encodes
// again and reads back as the same list.
#include "reports/ReportSetRecord.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vendaro::Bytes stored(data, data + size);
    const auto records = vendaro::decodeRecords(stored);
    const auto encoded = vendaro::encodeRecords(records);
    // Decoded text is valid UTF-8, so encoding it cannot fail.
    if (!encoded || vendaro::decodeRecords(*encoded) != records)
        __builtin_trap();
    return 0;
}
