#include "desktop/FileViewer.h"
#include "DBusTestBus.h"

#include <QDesktopServices>
#include <QUrl>
#include <gtest/gtest.h>

namespace vendaro::test {
namespace {

using nlohmann::json;

const QString kService = "org.freedesktop.FileManager1";
const QString kRole = "filemanager";

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    for (unsigned char byte : bytes) {
        result += digits[byte >> 4];
        result += digits[byte & 15];
    }
    return result;
}

// Stands in for xdg-open: QDesktopServices hands every file URL here.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // The handler is registered only for this object's lifetime, so every fixture starts with no
    // URLs.
    OpenedUrls() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler("file"); }
    std::vector<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// Members are built in declaration order: viewer takes bus.connection(), so bus must come before
// it.
class FileViewerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.ok()); }

    DBusTestBus bus;
    OpenedUrls opened;
    FileViewer viewer{bus.connection()};
};

TEST_F(FileViewerTest, RevealAsksTheFileManagerWithAnEncodedFileUrl) {
    bus.startStandIn(kRole, kService);
    const auto folder = bus.folder() / "Berichte Mai";
    // The folder's own path is plain ASCII (mkdtemp under /tmp).
    const std::string folderUrl = "file://" + bus.folder().string() + "/Berichte%20Mai/";
    // Each pair holds a file name and its expected encoded form. Unreserved characters such as _ -
    // . ~ stay as they are, while # % ? & ; and non-ASCII bytes become %XX.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Übersicht ä ß €.pdf", "%C3%9Cbersicht%20%C3%A4%20%C3%9F%20%E2%82%AC.pdf"},
        {"a#b%c?d&e;f.pdf", "a%23b%25c%3Fd%26e%3Bf.pdf"},
        {"Bericht_1-2.~v.pdf", "Bericht_1-2.~v.pdf"},
        // Not UTF-8 at all: the bytes themselves travel.
        {"alt\xff\xfe.pdf", "alt%FF%FE.pdf"},
    };
    for (const auto& [name, encoded] : cases)
        viewer.reveal(folder / name);
    // The barrier after the records appear lets any reply reach the viewer before opened is
    // checked.
    ASSERT_TRUE(waitUntil([&] { return bus.records(kRole).size() == cases.size(); }));
    bus.barrier(kService);

    const auto calls = bus.records(kRole);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        EXPECT_EQ(calls[i]["uris"], json({folderUrl + cases[i].second}));
        EXPECT_EQ(calls[i]["startup_id"], "");
        // The file manager's side (GLib) reads the URL back as the very same file.
        EXPECT_EQ(calls[i]["paths_hex"], json({hex((folder / cases[i].first).string())}));
    }
    EXPECT_TRUE(opened.urls.empty()) << "opened " << opened.urls.front().toString().toStdString();
}

TEST_F(FileViewerTest, RevealOpensTheFolderWhenNoFileManagerCanShowTheFile) {
    const auto file = bus.folder() / "Berichte Mai" / "März.pdf";
    SCOPED_TRACE("no file manager on the bus");
    // No owner of the service exists yet, so the call fails and the folder goes to the handler.
    viewer.reveal(file);
    ASSERT_TRUE(waitUntil([&] { return opened.urls.size() == 1; }));
    EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), file.parent_path().string());

    SCOPED_TRACE("the file manager fails");
    bus.startStandIn(kRole, kService, {"--fail", "org.freedesktop.DBus.Error.Failed"});
    viewer.reveal(file);
    ASSERT_TRUE(waitUntil([&] { return opened.urls.size() == 2; }));
    EXPECT_EQ(opened.urls[1].toLocalFile().toStdString(), file.parent_path().string());

    SCOPED_TRACE("a folder given with a trailing slash");
    // The trailing slash is dropped, so "Berichte Mai" itself is the item and its parent,
    // bus.folder(), is opened.
    viewer.reveal(bus.folder() / "Berichte Mai" / "");
    ASSERT_TRUE(waitUntil([&] { return opened.urls.size() == 3; }));
    EXPECT_EQ(opened.urls[2].toLocalFile().toStdString(), bus.folder().string());
}

TEST_F(FileViewerTest, OpenHandsTheFileItselfToItsApplication) {
    const auto file = bus.folder() / "Sicherung vom 1. März.zip";
    // No waiting follows: open hands the URL over before it returns.
    viewer.open(file);
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_TRUE(opened.urls[0].isLocalFile());
    EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), file.string());
}

} // namespace
} // namespace vendaro::test

#include "FileViewerTest.moc"
