#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendaro {

// The main group ("[Desktop Entry]") of a freedesktop.org desktop entry file, read and written
// by the format's rules: string values carry the escapes \s \n \t \r \\, and the Exec key holds
// arguments quoted in double quotes, with "%%" for a literal percent sign. Reading is strict:
// a file that launchers would read differently from this class counts as malformed. A plain
// value type; any thread.
class DesktopEntry {
public:
    // none: not UTF-8, a line that is neither a comment, a group header nor a key, a key outside
    // any group, a group or a key of the main group given twice, or no main group at all.
    // Only the main group's keys are kept.
    static std::optional<DesktopEntry> parse(std::string_view text);

    // A string value with its escapes undone; none when the key is missing or badly escaped.
    std::optional<std::string> string(std::string_view key) const;

    // Sets (or adds, after the others) a string value; false when the value cannot be written
    // in a desktop entry (not UTF-8, or a control character other than line feed, tab and
    // carriage return).
    bool setString(std::string_view key, std::string_view value);

    // The file's text: the group header, then one "Key=value" line per key in order.
    std::string text() const;

    // One Exec argument as the file's Exec value must spell it before the string escapes:
    // quoted when it holds a reserved character, inner " ` $ \ escaped, % doubled.
    static std::string quoteExecArgument(std::string_view argument);

    // The arguments of an Exec value (string escapes already undone): quotes removed, "%%"
    // read as "%", field codes such as "%U" kept as they stand. none: an unterminated quote,
    // a quote that does not span a whole argument, a reserved character outside quotes, an
    // unknown escape inside quotes, or a "%" that is neither "%%" nor a field code.
    static std::optional<std::vector<std::string>> execArguments(std::string_view exec);

private:
    // Raw values as they stand in the file, in file order.
    std::vector<std::pair<std::string, std::string>> values_;
};

} // namespace vendaro
