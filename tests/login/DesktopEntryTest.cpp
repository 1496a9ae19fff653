/*
 * Checks the desktop-entry reader and writer: execArguments splits an Exec value by the quoting
 * rules or refuses it, quoteExecArgument and setString produce text that parse reads back to the
 * same arguments, and parse accepts only a well-formed main group.
 */
#include "login/DesktopEntry.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using Arguments = std::vector<std::string>;

TEST(DesktopEntryTest, ExecArgumentsFollowTheQuotingRules) {
    // Accepted: %% becomes %, runs of spaces separate arguments without making empty ones, escapes
    // inside quotes are undone, "" gives one empty argument and empty text gives none. Refused: a
    // quote touching other text, shell characters, a backslash or a tab outside quotes, an unknown
    // or dangling escape inside them, and a lone or unknown % code.
    const std::vector<std::pair<std::string, std::optional<Arguments>>> cases = {
        {"/usr/bin/vendaro-backup", Arguments{"/usr/bin/vendaro-backup"}},
        {R"("/opt/Vendaro Backup/bin" --hidden %U)", Arguments{"/opt/Vendaro Backup/bin", "--hidden", "%U"}},
        {R"("/a \"q\" \$x \`y\` \\z 'b' #~;&|<>()*?")", Arguments{R"(/a "q" $x `y` \z 'b' #~;&|<>()*?)"}},
        {"/a/100%% \"/b/%%f\"", Arguments{"/a/100%", "/b/%f"}},
        {"  /a   b  ", Arguments{"/a", "b"}},
        {"/Büro/übersicht", Arguments{"/Büro/übersicht"}},
        {"\"\"", Arguments{""}},
        {"\"/a\tb\nc\"", Arguments{"/a\tb\nc"}},
        {"", Arguments{}},
        // Launchers read these differently, or not at all.
        {"\"/a b", std::nullopt},
        {"\"/a\"b", std::nullopt},
        {"/a b\"c\"", std::nullopt},
        {"/a$b", std::nullopt},
        {R"(/a\ b)", std::nullopt},
        {"/a'b'", std::nullopt},
        {"/a\tb", std::nullopt},
        {R"("/a\x")", std::nullopt},
        {R"("/a\")", std::nullopt},
        {"\"/a$b\"", std::nullopt},
        {"\"/a`b`\"", std::nullopt},
        {"/a/%", std::nullopt},
        {"/a/%z", std::nullopt},
    };
    for (const auto& [exec, expected] : cases)
        EXPECT_EQ(DesktopEntry::execArguments(exec), expected) << exec;
}

// Every argument must come back unchanged through quoting, the string escapes, the file's
// text and reading it again.
TEST(DesktopEntryTest, AQuotedArgumentSurvivesTheWholeFile) {
    // Each value needs a different layer to escape it: spaces and quotes need the Exec quoting,
    // backslashes such as \s and \n need the string escapes, and % needs the doubling.
    const std::vector<std::string> arguments = {
        "/usr/bin/vendaro-backup",
        "/opt/Vendaro Backup/vendaro",
        "",
        " /leading space",
        R"(/a\b)",
        R"(/a\\$b)",
        R"(/a\sb\n)",
        "/a\"b'c",
        "/$HOME/`id`",
        "/100%/%%/%U",
        "/tab\there",
        "/line\nbreak",
        "/cr\rhere",
        "/Büro – Daten/ß€😀",
        "/#1;&|<>()*?~=",
    };
    for (const auto& argument : arguments) {
        const auto exec = DesktopEntry::quoteExecArgument(argument);
        DesktopEntry written;
        ASSERT_TRUE(written.setString("Exec", exec)) << argument;
        const auto read = DesktopEntry::parse(written.text());
        ASSERT_TRUE(read) << written.text();
        // Checking the stored text before splitting it tells a fault in the string escapes apart
        // from one in the Exec quoting.
        ASSERT_EQ(read->string("Exec"), exec) << written.text();
        EXPECT_EQ(DesktopEntry::execArguments(exec), Arguments{argument}) << exec;
    }
}

TEST(DesktopEntryTest, ParseKeepsTheMainGroupAndRejectsWhatLaunchersWouldReadDifferently) {
    const std::string_view valid = "# written by hand\n"
                                   "\n"
                                   "[Desktop Entry]\n"
                                   "Type = Application\n"
                                   "Name[de]=Sicherung\n"
                                   "  Exec=  \\s/a\\\\b\\n \n"
                                   "\n"
                                   "[Desktop Action Quit]\n"
                                   "Exec=other\n"
                                   "Type=Other\n";
    const auto entry = DesktopEntry::parse(valid);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->string("Type"), "Application");
    EXPECT_EQ(entry->string("Name[de]"), "Sicherung");
    EXPECT_EQ(entry->string("Exec"), " /a\\b\n ") << "escapes undone, the trailing space kept";
    // Keys match as written: Name[de] does not answer for Name.
    EXPECT_EQ(entry->string("Name"), std::nullopt);

    const auto crlf = DesktopEntry::parse("[Desktop Entry]\r\nType=Application\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->string("Type"), "Application");

    // Each text must be refused whole: a key before the group, a line without '=', a repeated key
    // or group, a broken header, another first group, a byte that is not valid UTF-8, an empty key
    // or an unclosed locale bracket.
    const std::vector<std::string> malformed = {
        "",
        "Type=Application\n[Desktop Entry]\n",
        "[Desktop Entry]\nType=Application\nnot a key\n",
        "[Desktop Entry]\nExec=/a\nExec=/b\n",
        "[Desktop Entry]\n[Desktop Entry]\n",
        "[Desktop Entry\nType=Application\n",
        "[Desktop Entry] x\nType=Application\n",
        "[Other]\nType=Application\n",
        "[Desktop Entry]\nName=B\xfcro\n",
        "[Desktop Entry]\n=Application\n",
        "[Desktop Entry]\nName[de=x\n",
        "<?xml version=\"1.0\"?>\n<plist/>\n",
    };
    for (const auto& text : malformed)
        EXPECT_FALSE(DesktopEntry::parse(text)) << text;
}

TEST(DesktopEntryTest, BadEscapesAndUnwritableValuesAreRefused) {
    // Bad escapes still let the file parse; only the key that holds one gives no value.
    const auto entry = DesktopEntry::parse("[Desktop Entry]\nA=x\\q\nB=x\\\nC=x\\;y\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->string("A"), std::nullopt);
    EXPECT_EQ(entry->string("B"), std::nullopt);
    EXPECT_EQ(entry->string("C"), std::nullopt) << "\\; belongs to lists, not to strings";

    DesktopEntry written;
    EXPECT_FALSE(written.setString("Exec", "/a\x01"));
    EXPECT_FALSE(written.setString("Exec", "/a\x7f"));
    EXPECT_FALSE(written.setString("Exec", "/B\xfcro"));
    // Refused values add nothing, so the text holds only the group header.
    EXPECT_EQ(written.text(), "[Desktop Entry]\n");
}

} // namespace
} // namespace vendaro
