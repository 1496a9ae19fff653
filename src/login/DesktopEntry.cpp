/*
 * Parses, edits and writes desktop-entry text, keeping only the main group's key/value pairs in
 * file order as raw escaped strings. parse rejects the whole text on any malformed line, repeated
 * group or repeated main key; string unescapes a raw value, setString escapes one back, and text
 * writes the main group alone. quoteExecArgument and execArguments serve the Exec line: one quotes
 * and doubles percents, the other splits, unquotes and resolves percents.
 */
#include "login/DesktopEntry.h"

#include "base/Utf8.h"

#include <algorithm>
#include <set>

namespace vendaro {

namespace {

constexpr std::string_view kMainGroup = "Desktop Entry";

// Characters that an Exec argument may only carry inside double quotes.
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#`()";
// Characters that need a backslash inside double quotes.
constexpr std::string_view kQuotedEscapes = "\"`$\\";
// Field codes, the deprecated ones included: launchers still remove them.
constexpr std::string_view kFieldCodes = "fFuUdDnNickvm";

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Bytes below 0x20 and DEL; UTF-8 bytes from 0x80 up pass.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// "Name" or "Name[de_DE]": no control characters, at most one locale suffix at the end.
bool isValidKey(std::string_view key) {
    // find and rfind of ']' differ only when there are two or more, e.g. "A]]"; with none both are
    // npos.
    if (key.empty() || hasControlCharacter(key) || key.find(']') != key.rfind(']'))
        return false;
    const auto open = key.find('[');
    if (open == std::string_view::npos)
        return key.find(']') == std::string_view::npos;
    // E.g. "Name[de]" passes, "[de]" fails for its empty name and "Name[de]x" for the text after
    // the bracket.
    return open > 0 && key.find('[', open + 1) == std::string_view::npos && key.back() == ']';
}

// Resolves "%%" to "%" and keeps field codes; none for a lone or unknown "%".
std::optional<std::string> resolvePercents(const std::string& argument) {
    std::string out;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] != '%') {
            out.push_back(argument[i]);
            continue;
        }
        // A lone percent at the end rejects the argument, e.g. "50%".
        if (i + 1 >= argument.size())
            return std::nullopt;
        const char next = argument[++i];
        if (next == '%') {
            out.push_back('%');
        } else if (kFieldCodes.find(next) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(next);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    if (!isValidUtf8(text))
        return std::nullopt;
    DesktopEntry entry;
    std::set<std::string, std::less<>> groups;
    std::set<std::string, std::less<>> mainKeys;
    std::optional<std::string> group;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no newline: npos leaves text empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only leading blanks are stripped, so a line of spaces counts as empty and an indented
        // "#" line as a comment.
        while (!line.empty() && isSpace(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;

        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            // close is at least 1 because the line starts with '[', so "[]" gives an empty name
            // and is rejected; a repeated name in any group fails through emplace.
            const auto name = line.substr(1, close - 1);
            const auto rest = line.substr(close + 1);
            if (name.empty() || hasControlCharacter(name) || name.find('[') != std::string_view::npos ||
                !std::all_of(rest.begin(), rest.end(), isSpace) || !groups.emplace(name).second)
                return std::nullopt;
            group = std::string(name);
            continue;
        }

        const auto equals = line.find('=');
        // A key line before any group header, or a line with neither '=' nor '[', rejects the
        // file.
        if (equals == std::string_view::npos || !group)
            return std::nullopt;
        auto key = line.substr(0, equals);
        // Spaces around '=' are dropped but the value's trailing spaces are kept, so "Name = a "
        // gives key "Name" and value "a ".
        while (!key.empty() && isSpace(key.back()))
            key.remove_suffix(1);
        auto value = line.substr(equals + 1);
        while (!value.empty() && isSpace(value.front()))
            value.remove_prefix(1);
        // Keys are checked in every group, but only the main group's are kept.
        if (!isValidKey(key))
            return std::nullopt;
        if (*group != kMainGroup)
            continue;
        // Launchers disagree on which of two equal keys wins, so such a file has no one meaning.
        if (!mainKeys.emplace(key).second)
            return std::nullopt;
        entry.values_.emplace_back(std::string(key), std::string(value));
    }
    // A file with only other groups, or with none, is rejected; an empty main group is accepted.
    if (!groups.contains(kMainGroup))
        return std::nullopt;
    return entry;
}

std::optional<std::string> DesktopEntry::string(std::string_view key) const {
    const auto found =
        std::find_if(values_.begin(), values_.end(), [&](const auto& pair) { return pair.first == key; });
    if (found == values_.end())
        return std::nullopt;
    const std::string& raw = found->second;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 >= raw.size())
            return std::nullopt;
        switch (raw[++i]) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

bool DesktopEntry::setString(std::string_view key, std::string_view value) {
    if (!isValidUtf8(value))
        return false;
    std::string raw;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\':
            raw += "\\\\";
            break;
        case '\n':
            raw += "\\n";
            break;
        case '\t':
            raw += "\\t";
            break;
        case '\r':
            raw += "\\r";
            break;
        case ' ':
            // Readers drop the spaces after "=", so a leading one needs its escape.
            raw += i == 0 ? "\\s" : " ";
            break;
        default:
            // Other control characters have no escape, so the value is refused before values_ is
            // touched.
            if (hasControlCharacter(std::string_view(&c, 1)))
                return false;
            raw.push_back(c);
        }
    }
    const auto found =
        std::find_if(values_.begin(), values_.end(), [&](const auto& pair) { return pair.first == key; });
    // Replacing in place keeps the key's position, so text() writes keys in their first order.
    if (found != values_.end())
        found->second = std::move(raw);
    else
        values_.emplace_back(std::string(key), std::move(raw));
    return true;
}

std::string DesktopEntry::text() const {
    // Groups other than the main one were not kept by parse, so they are not written back.
    std::string out = "[" + std::string(kMainGroup) + "]\n";
    for (const auto& [key, raw] : values_)
        out += key + "=" + raw + "\n";
    return out;
}

std::string DesktopEntry::quoteExecArgument(std::string_view argument) {
    // An empty argument is quoted as "" so that it survives as an argument of its own.
    const bool quoted = argument.empty() || argument.find_first_of(kReservedCharacters) != std::string_view::npos;
    std::string out = quoted ? "\"" : "";
    for (const char c : argument) {
        // Percent is doubled inside and outside quotes, which resolvePercents turns back into one.
        if (c == '%')
            out += "%%";
        else if (quoted && kQuotedEscapes.find(c) != std::string_view::npos)
            out += {'\\', c};
        else
            out.push_back(c);
    }
    if (quoted)
        out.push_back('"');
    return out;
}

std::optional<std::vector<std::string>> DesktopEntry::execArguments(std::string_view exec) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        // Only spaces separate arguments; a tab outside quotes is reserved and rejected below.
        while (i < exec.size() && exec[i] == ' ')
            ++i;
        if (i >= exec.size())
            break;
        std::string argument;
        if (exec[i] == '"') {
            ++i;
            while (true) {
                if (i >= exec.size())
                    return std::nullopt;
                const char c = exec[i++];
                if (c == '"')
                    break;
                if (c == '\\') {
                    // Inside quotes a backslash may precede only a double quote, backtick, dollar
                    // sign or backslash; anything else rejects the line.
                    if (i >= exec.size() || kQuotedEscapes.find(exec[i]) == std::string_view::npos)
                        return std::nullopt;
                    argument.push_back(exec[i++]);
                } else if (c == '`' || c == '$') {
                    return std::nullopt; // must carry a backslash inside quotes
                } else {
                    argument.push_back(c);
                }
            }
            // A closing quote must end the argument, so "a"b is rejected rather than joined.
            if (i < exec.size() && exec[i] != ' ')
                return std::nullopt;
        } else {
            for (; i < exec.size() && exec[i] != ' '; ++i) {
                if (kReservedCharacters.find(exec[i]) != std::string_view::npos)
                    return std::nullopt;
                argument.push_back(exec[i]);
            }
        }
        // Percents are resolved after unquoting, so "%%" inside or outside quotes gives "%".
        auto resolved = resolvePercents(argument);
        if (!resolved)
            return std::nullopt;
        arguments.push_back(std::move(*resolved));
    }
    // An empty or all-space exec gives an empty list, not none.
    return arguments;
}

} // namespace vendaro
