/*
 * Checks how downloadsFolder picks the downloads folder from a user-dirs.dirs file in the given
 * config folder. An XDG_DOWNLOAD_DIR entry that names an absolute folder other than the home is
 * used, with $HOME replaced by the given home. A trailing slash is dropped from it. A disabled,
 * relative, commented, absent or broken entry falls back to home/Downloads, and so does a missing
 * file.
 */
#include "base/XdgPaths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace vendaro {
namespace {

using test::TempDir;
using test::writeFile;

// What xdg-user-dirs-update writes on a German desktop.
const std::string kGermanFile = "# This file is written by xdg-user-dirs-update\n"
                                "# If you want to change or add directories, just edit the line you're\n"
                                "# interested in. All local changes will be retained on the next run.\n"
                                "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";

TEST(XdgPathsTest, DownloadsFolderFollowsUserDirs) {
    // The expected paths are built with operator/, which adds no trailing slash. An entry ending
    // in "/" therefore only compares equal if downloadsFolder drops that slash.
    const std::filesystem::path home = "/home/anna";
    const struct {
        std::string file;
        std::filesystem::path expected;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {kGermanFile, home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n", home / "Heruntergeladen"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n", home / "T\u00e9l\u00e9chargements"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Ablage/Eingang\"\n", home / "Ablage" / "Eingang"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/daten/downloads\"\n", "/srv/daten/downloads"},
        // A disabled entry names the home folder itself.
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/home/anna\"\n", home / "Downloads"},
        // Nothing usable: a relative path, a comment, no entry, a broken line.
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home / "Downloads"},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n", home / "Downloads"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downl", home / "Downloads"},
        {"", home / "Downloads"},
    };
    for (const auto& [file, expected] : cases) {
        // A fresh TempDir per row keeps one row's user-dirs.dirs from being read by the next.
        TempDir config;
        writeFile(config / "user-dirs.dirs", file);
        // The file text in the message names the failing row, since the rows have no names of
        // their own.
        EXPECT_EQ(downloadsFolder(home, config.path()), expected) << file;
    }
}

// Whether the config folder exists or not, an absent user-dirs.dirs is not an error: both calls
// must give home/Downloads.
TEST(XdgPathsTest, DownloadsFolderWithoutUserDirsIsHomeDownloads) {
    TempDir config;
    EXPECT_EQ(downloadsFolder("/home/anna", config.path()), std::filesystem::path("/home/anna/Downloads"));
    EXPECT_EQ(downloadsFolder("/home/anna", config / "missing"), std::filesystem::path("/home/anna/Downloads"));
}

} // namespace
} // namespace vendaro
