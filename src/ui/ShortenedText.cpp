#include "ui/ShortenedText.h"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace vendaro {

std::string shortenedText(std::string_view text, std::size_t limit) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // createCharacterInstance may answer with a warning status: only a failure counts.
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters || limit == 0)
        return std::string(text);
    characters->setText(unicode);

    // Where the first limit - 1 characters end, and whether there are more than limit.
    std::int32_t cut = 0;
    std::size_t count = 0;
    for (std::int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE;
         boundary = characters->next()) {
        ++count;
        if (count == limit - 1)
            cut = boundary;
        if (count > limit) {
            std::string shortened;
            unicode.tempSubString(0, cut).toUTF8String(shortened);
            return shortened + "…";
        }
    }
    return std::string(text);
}

} // namespace vendaro
