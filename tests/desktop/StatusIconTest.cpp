#include "desktop/StatusIcon.h"
#include "desktop/AppIcon.h"

#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vendaro {
namespace {

const QString kIconDir = QStringLiteral(VENDARO_ICON_DIR);

QString symbolicSvg(bool badge) {
    return kIconDir + QStringLiteral("/scalable/apps/") +
           QString::fromLatin1(badge ? kAttentionThemeIconName : kNormalThemeIconName) + QStringLiteral(".svg");
}

// A point of the figure's canvas, in points, origin lower left and y up as the figure is described.
struct CanvasPoint {
    double x;
    double y;
    const char* what;
};

// The alpha of the device pixel that holds the point.
int alphaAt(const QImage& image, CanvasPoint point) {
    const double perPoint = image.width() / static_cast<double>(kStatusIconCanvas);
    const int column = static_cast<int>(std::floor(point.x * perPoint));
    const int row = static_cast<int>(std::floor((kStatusIconCanvas - point.y) * perPoint));
    return qAlpha(image.pixel(column, row));
}

QImage coverage(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Per-pixel alpha difference of two images of the same size.
struct AlphaDifference {
    int largest = 0;
    double relativeTotal = 0; // |sum a - sum b| / sum b
};

AlphaDifference compareAlpha(const QImage& a, const QImage& b) {
    const QImage ca = coverage(a), cb = coverage(b);
    AlphaDifference result;
    long long sumA = 0, sumB = 0;
    for (int y = 0; y < cb.height(); ++y) {
        for (int x = 0; x < cb.width(); ++x) {
            const int alphaA = qAlpha(ca.pixel(x, y)), alphaB = qAlpha(cb.pixel(x, y));
            result.largest = std::max(result.largest, std::abs(alphaA - alphaB));
            sumA += alphaA;
            sumB += alphaB;
        }
    }
    result.relativeTotal = sumB == 0 ? 1.0 : static_cast<double>(std::llabs(sumA - sumB)) / static_cast<double>(sumB);
    return result;
}

class StatusIconTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QCoreApplication::instance() != nullptr)
            return;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "desktop_tests";
        static char* argv[] = {name, nullptr};
        // Kept until the process ends: the drawn icons live as long.
        new QGuiApplication(argc, argv);
    }
};

// Where the strokes run, where the clipped-away back halves of the rings would run, and the
// badge's parts; in both scales the status item is drawn at. Points are chosen so that the
// pixel holding them lies wholly in one part of the figure at both scales.
TEST_F(StatusIconTest, DrawnFigureCoversTheCylinderAndTheBadgeClearsAroundItself) {
    const std::vector<CanvasPoint> cylinder = {
        {8.5, 16.0, "top ring, back"},
        {8.5, 12.0, "top ring, front"},
        {3.0, 10.0, "left side"},
        {14.0, 12.0, "right side, above the badge's reach"},
        {4.0, 7.5, "middle ring, front left"},
        {4.0, 2.5, "bottom ring, front left"},
    };
    // Inked in the plain icon, in the ring of radius 4 to 5 around (13.5, 4.5) that the badge clears.
    const std::vector<CanvasPoint> clearedByBadge = {
        {14.25, 8.75, "right side"},
        {9.75, 6.75, "middle ring, front right"},
        {9.75, 2.25, "bottom ring, front right"},
    };
    // Inked in the plain icon, under the badge's disc in the badged one.
    const std::vector<CanvasPoint> underBadge = {
        {14.2, 7.6, "right side"},
        {11.5, 2.5, "bottom ring, front right"},
    };
    const std::vector<CanvasPoint> neverInked = {
        {8.5, 10.6, "back half of the middle ring (clipped)"},
        {8.5, 5.6, "back half of the bottom ring (clipped)"},
        {8.5, 14.0, "inside the top ring"},
        {1.0, 9.0, "left of the cylinder"},
        {16.5, 14.0, "right of the cylinder"},
    };
    const std::vector<CanvasPoint> badgeOnly = {{11.0, 4.5, "left of the bar"}, {16.0, 4.5, "right of the bar"}};
    // The bar crosses the right side line: the holes are cut, not merely left unpainted.
    const std::vector<CanvasPoint> exclamationMark = {
        {13.5, 5.5, "bar, over the right side line"}, {13.5, 6.9, "top of the bar"}, {13.5, 2.5, "dot"}};

    constexpr int kInked = 120;
    constexpr int kEmpty = 40;
    constexpr int kFilled = 240; // a hair of the bar may share a pixel at 18 pixels
    for (const qreal dpr : {1.0, 2.0}) {
        const QImage plain = renderStatusIcon(false, kStatusIconCanvas, dpr, Qt::black);
        const QImage badged = renderStatusIcon(true, kStatusIconCanvas, dpr, Qt::black);
        ASSERT_EQ(plain.width(), std::lround(18 * dpr));
        for (const auto& point : cylinder) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            EXPECT_GE(alphaAt(plain, point), kInked);
            EXPECT_GE(alphaAt(badged, point), kInked);
        }
        for (const auto& point : clearedByBadge) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            const int before = alphaAt(plain, point);
            EXPECT_GE(before, kInked);
            // The cleared ring is one point wide: at 18 pixels no pixel lies wholly inside it.
            EXPECT_LE(alphaAt(badged, point), dpr >= 2 ? kEmpty : before / 2);
        }
        for (const auto& point : underBadge) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            EXPECT_GE(alphaAt(plain, point), kInked);
            EXPECT_GE(alphaAt(badged, point), kFilled);
        }
        for (const auto& point : neverInked) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            EXPECT_LE(alphaAt(plain, point), kEmpty);
            EXPECT_LE(alphaAt(badged, point), kEmpty);
        }
        for (const auto& point : badgeOnly) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            EXPECT_LE(alphaAt(plain, point), kEmpty);
            EXPECT_GE(alphaAt(badged, point), kFilled);
        }
        for (const auto& point : exclamationMark) {
            SCOPED_TRACE(testing::Message() << point.what << " at scale " << dpr);
            EXPECT_EQ(alphaAt(badged, point), 0);
        }
    }
}

// The symbolic theme icons are the same figure as the drawn one, so the panel shows the same
// icon whichever of the two it gets; anti-aliasing of strokes and of filled outlines differs
// only along the edges.
TEST_F(StatusIconTest, SymbolicSvgFilesMatchTheDrawnFigure) {
    for (const bool badge : {false, true}) {
        const QString file = symbolicSvg(badge);
        ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
        const QIcon svg(file);
        for (const int side : {18, 22, 36, 90}) {
            SCOPED_TRACE(testing::Message() << file.toStdString() << " at " << side << " pixels");
            const QImage drawn = renderStatusIcon(badge, side, 1.0, Qt::black);
            const QImage rendered = svg.pixmap(QSize(side, side)).toImage();
            ASSERT_EQ(rendered.size(), drawn.size());
            const AlphaDifference difference = compareAlpha(rendered, drawn);
            EXPECT_LE(difference.largest, 64);
            EXPECT_LE(difference.relativeTotal, 0.01);
        }
        // GTK recolours a symbolic icon by replacing the fill of its shapes: a stroke would keep
        // its colour, and the path under it would be filled.
        QFile text(file);
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        EXPECT_FALSE(text.readAll().contains("stroke")) << file.toStdString();
        // One colour, which GTK replaces for the panel's foreground.
        const QImage large = coverage(svg.pixmap(QSize(90, 90)).toImage());
        int otherColour = 0;
        for (int y = 0; y < large.height(); ++y) {
            for (int x = 0; x < large.width(); ++x) {
                const QRgb pixel = large.pixel(x, y);
                const int distance =
                    std::abs(qRed(pixel) - 0xbe) + std::abs(qGreen(pixel) - 0xbe) + std::abs(qBlue(pixel) - 0xbe);
                otherColour += qAlpha(pixel) > 32 && distance > 12 ? 1 : 0;
            }
        }
        EXPECT_EQ(otherColour, 0) << file.toStdString();
    }
    const QIcon application(kIconDir + QStringLiteral("/scalable/apps/de.vendaro.Backup.svg"));
    EXPECT_FALSE(application.pixmap(QSize(48, 48)).isNull());
}

// A panel asks for its own size and the screen's scale: every pixmap is the figure drawn at
// exactly that many device pixels, never a resampled one.
TEST_F(StatusIconTest, IconsRenderTheGeometryAtEverySizeAndScale) {
    for (const bool badge : {false, true}) {
        const QIcon icon = badge ? attentionIcon() : normalIcon();
        EXPECT_EQ(icon.cacheKey(), (badge ? attentionIcon() : normalIcon()).cacheKey()) << "created once";
        for (const int side : {16, 18, 22, 24, 32, 48}) {
            for (const qreal dpr : {1.0, 2.0}) {
                SCOPED_TRACE(testing::Message() << "badge " << badge << ", " << side << " at scale " << dpr);
                const QPixmap pixmap = icon.pixmap(QSize(side, side), dpr);
                const int pixels = static_cast<int>(std::lround(side * dpr));
                ASSERT_EQ(pixmap.size(), QSize(pixels, pixels));
                EXPECT_EQ(pixmap.devicePixelRatio(), dpr);
                const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
                QImage expected = renderStatusIcon(badge, pixels, 1.0, colour);
                QImage actual = pixmap.toImage().convertToFormat(expected.format());
                actual.setDevicePixelRatio(1.0);
                EXPECT_TRUE(actual == expected);
            }
        }
    }
}

// The drawn icon is coverage only: it takes the palette's text colour when it is rendered, so
// a dark scheme's light text gives a light icon.
TEST_F(StatusIconTest, DrawnIconTakesThePaletteTextColour) {
    const QPalette original = QGuiApplication::palette();
    for (const QColor& colour : {QColor(Qt::white), QColor(0x20, 0x40, 0x80)}) {
        QPalette palette = original;
        palette.setColor(QPalette::WindowText, colour);
        QGuiApplication::setPalette(palette);
        const QImage image = coverage(normalIcon().pixmap(QSize(36, 36), 1.0).toImage());
        const QRgb side = image.pixel(7, 10); // inside the left side line (x 2.35 to 3.65 points)
        EXPECT_EQ(qAlpha(side), 255);
        EXPECT_EQ(QColor(side).rgb(), colour.rgb());
    }
    QGuiApplication::setPalette(original);
}

// Painted straight onto a panel's background (the XEmbed tray draws icons that way), the
// badge's clearing must not punch holes into what is behind the icon.
TEST_F(StatusIconTest, PaintingTheAttentionIconKeepsTheBackground) {
    QImage background(36, 36, QImage::Format_ARGB32_Premultiplied);
    background.fill(QColor(0xff, 0xee, 0xcc));
    {
        QPainter painter(&background);
        attentionIcon().paint(&painter, QRect(0, 0, 36, 36));
    }
    for (const CanvasPoint point :
         {CanvasPoint{13.5, 5.5, "bar"}, CanvasPoint{13.5, 2.5, "dot"}, CanvasPoint{14.0, 9.0, "cleared ring"}}) {
        SCOPED_TRACE(point.what);
        EXPECT_EQ(alphaAt(background, point), 255);
        EXPECT_EQ(QColor(background.pixel(static_cast<int>(point.x * 2), static_cast<int>((18 - point.y) * 2))),
                  QColor(0xff, 0xee, 0xcc));
    }
    EXPECT_NE(QColor(background.pixel(6, 10)), QColor(0xff, 0xee, 0xcc)) << "the figure itself is painted";
}

// Which icon the status item gets for the icons a theme holds. Theme lookup falls back to a
// shorter name when the exact one is missing, which would put the full-colour application icon
// into the panel in place of the attention state.
TEST_F(StatusIconTest, ThemeIconOnlyUnderItsExactSymbolicName) {
    const std::string normalSvg = kNormalThemeIconName + std::string(".svg");
    const std::string attentionSvg = kAttentionThemeIconName + std::string(".svg");
    const std::string applicationSvg = "de.vendaro.Backup.svg";
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool themedNormal;
        bool themedAttention;
    };
    const std::vector<Case> cases = {
        {"all installed", {normalSvg, attentionSvg, applicationSvg}, true, true},
        {"only the application icon", {applicationSvg}, false, false},
        {"attention icon missing", {normalSvg, applicationSvg}, true, false},
        {"nothing installed", {}, false, false},
    };
    const QStringList originalPaths = QIcon::themeSearchPaths();
    const QString originalTheme = QIcon::themeName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir themes;
        test::writeFile(themes / "hicolor/index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
                                                        "[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\n"
                                                        "Type=Scalable\n");
        for (const std::string& name : c.files) {
            const std::string source = (kIconDir + QStringLiteral("/scalable/apps/")).toStdString() + name;
            test::writeFile(themes / ("hicolor/scalable/apps/" + name), test::readFile(source));
        }
        QIcon::setThemeSearchPaths({QString::fromStdString(themes.path().string())});
        QIcon::setThemeName(QStringLiteral("hicolor"));

        // Xfce over StatusNotifierItem: the one route where a theme icon may be used.
        const QIcon normal = statusIcon(StatusIconKind::normal, true, "XFCE");
        const QIcon attention = statusIcon(StatusIconKind::attention, true, "XFCE");
        if (c.themedNormal) {
            EXPECT_EQ(normal.name(), QString::fromLatin1(kNormalThemeIconName));
            EXPECT_FALSE(normal.pixmap(QSize(22, 22)).isNull());
        } else {
            EXPECT_EQ(normal.cacheKey(), outlinedNormalIcon().cacheKey());
        }
        if (c.themedAttention) {
            EXPECT_EQ(attention.name(), QString::fromLatin1(kAttentionThemeIconName));
        } else {
            EXPECT_EQ(attention.cacheKey(), outlinedAttentionIcon().cacheKey());
        }
    }
    QIcon::setThemeSearchPaths(originalPaths);
    QIcon::setThemeName(originalTheme);
}

// Relative luminance on the 0 to 255 scale of the colour's channels.
double luminance(QRgb colour) {
    return 0.2126 * qRed(colour) + 0.7152 * qGreen(colour) + 0.0722 * qBlue(colour);
}

// How well the figure reads on a panel: the icon composited onto the panel's colour, then the
// mean luminance of the figure's lines and badge (where the plain drawing covers at least half a pixel)
// against the mean luminance right around them (the pixels within one point outside the lines).
// A figure drawn in the panel's own colour scores 0, black on white about 255; the issue's
// #bebebe on Plasma's light panel scores below 60.
double contrastOnPanel(const QImage& icon, QRgb panel, bool badge = false) {
    const int side = icon.width();
    const QImage lines = coverage(renderStatusIcon(badge, side, 1.0, Qt::black));
    QImage shown(icon.size(), QImage::Format_ARGB32);
    shown.fill(QColor::fromRgb(panel));
    {
        QPainter painter(&shown);
        QImage plain = icon;
        plain.setDevicePixelRatio(1.0);
        painter.drawImage(0, 0, plain);
    }
    const double perPoint = side / static_cast<double>(kStatusIconCanvas);
    const int reach = std::max(1, static_cast<int>(std::lround(perPoint)));
    double lineSum = 0, aroundSum = 0;
    int lineCount = 0, aroundCount = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int alpha = qAlpha(lines.pixel(x, y));
            if (alpha >= 128) {
                lineSum += luminance(shown.pixel(x, y));
                ++lineCount;
                continue;
            }
            if (alpha != 0)
                continue;
            bool near = false;
            for (int dy = -reach; dy <= reach && !near; ++dy)
                for (int dx = -reach; dx <= reach && !near; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    near = sx >= 0 && sy >= 0 && sx < side && sy < side && qAlpha(lines.pixel(sx, sy)) >= 128;
                }
            if (near) {
                aroundSum += luminance(shown.pixel(x, y));
                ++aroundCount;
            }
        }
    }
    if (lineCount == 0 || aroundCount == 0)
        return 0;
    return std::abs(lineSum / lineCount - aroundSum / aroundCount);
}

// The panels the agent meets, each with its default background and, where it recolours a
// symbolic icon, the colour it recolours it to (approximate defaults of Debian 12's desktops).
struct Panel {
    const char* what;
    const char* currentDesktop;
    QRgb background;
    std::optional<QRgb> recolouredTo;
};
const std::vector<Panel> kPanels = {
    {"Xfce, light panel", "XFCE", 0xffe9e9e8, 0xff2e3436},
    {"Xfce, dark panel", "XFCE", 0xff2b2b2b, 0xffeeeeec},
    {"Plasma, Breeze", "KDE", 0xffeff0f1, std::nullopt},
    {"Plasma, Breeze Dark", "KDE", 0xff31363b, std::nullopt},
    {"MATE", "MATE", 0xffedeceb, std::nullopt},
    {"LXQt", "LXQt", 0xff323232, std::nullopt},
    {"GNOME with AppIndicator", "ubuntu:GNOME", 0xff000000, 0xffffffff},
    {"tint2 (XEmbed only)", "", 0xff1e1e1e, std::nullopt},
    // Measured in the private sessions of scripts/screenshots.py: MATE with GTK's default theme
    // (no mate-themes), LXQt's Clearlooks and dark themes, GNOME 43's bar over the overview,
    // tint2's default panel on a black root window.
    {"MATE, GTK's default theme", "MATE", 0xfff6f5f4, std::nullopt},
    {"LXQt, Clearlooks", "LXQt", 0xffedeceb, std::nullopt},
    {"LXQt, dark theme", "LXQt", 0xff000000, std::nullopt},
    {"GNOME 43, bar over the overview", "GNOME", 0xff232323, 0xffffffff},
    {"tint2 on a black root window", "", 0xff000000, std::nullopt},
};

// The icon each route hands over, as the panel then shows it, installed (the symbolic theme
// icons there) or from the build tree (none), must stand out from every panel's background.
TEST_F(StatusIconTest, ChosenIconReadsOnEveryPanelOnEveryRouteInstalledOrNot) {
    for (const Panel& panel : kPanels) {
        for (const bool statusNotifierRoute : {true, false}) {
            for (const bool installed : {true, false}) {
                for (const bool badge : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << panel.what << (statusNotifierRoute ? ", SNI" : ", XEmbed")
                                 << (installed ? ", installed" : ", build tree") << (badge ? ", attention" : ""));
                    const auto source = chooseStatusIconSource(statusNotifierRoute, panel.currentDesktop, installed);
                    QImage shown;
                    if (source == StatusIconSource::themeSymbolic) {
                        // Handed over by name; only a panel that recolours gets it, in its own colour.
                        ASSERT_TRUE(panel.recolouredTo.has_value());
                        shown = renderStatusIcon(badge, 22, 1.0, QColor::fromRgb(*panel.recolouredTo));
                    } else {
                        // Handed over as pixels, shown as they are.
                        const QIcon icon = badge ? outlinedAttentionIcon() : outlinedNormalIcon();
                        shown = icon.pixmap(QSize(22, 22), 1.0).toImage();
                    }
                    EXPECT_GE(contrastOnPanel(shown, panel.background, badge), 60.0);
                }
            }
        }
    }
}

// The measure tells the icons the issue saw apart: the symbolic SVG's grey shown as it is on
// light panels and the black drawn figure on a dark one fall short.
TEST_F(StatusIconTest, ContrastMeasureRejectsTheIconsThatWereHardToSee) {
    const QImage grey = renderStatusIcon(false, 22, 1.0, QColor(0xbe, 0xbe, 0xbe));
    const QImage black = renderStatusIcon(false, 22, 1.0, Qt::black);
    EXPECT_LT(contrastOnPanel(grey, 0xffeff0f1), 60.0) << "Plasma";
    EXPECT_LT(contrastOnPanel(grey, 0xffedeceb), 60.0) << "MATE";
    EXPECT_LT(contrastOnPanel(black, 0xff2b2b2b), 60.0) << "dark Xfce panel";
}

TEST_F(StatusIconTest, OnlyXfceAndGnomeGetTheSymbolicThemeIconAndOnlyByName) {
    struct Case {
        bool sni;
        const char* desktop;
        bool installed;
        StatusIconSource expected;
    };
    using enum StatusIconSource;
    const std::vector<Case> cases = {
        {true, "XFCE", true, themeSymbolic},
        {true, "ubuntu:GNOME", true, themeSymbolic},
        {true, "GNOME-Flashback:GNOME", true, themeSymbolic},
        {true, "XFCE", false, outlined},
        {false, "XFCE", true, outlined},
        {true, "KDE", true, outlined},
        {true, "MATE", true, outlined},
        {true, "LXQt", true, outlined},
        {true, "", true, outlined},
        {true, "XFCEX", true, outlined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.desktop << " sni " << c.sni << " installed " << c.installed);
        EXPECT_EQ(chooseStatusIconSource(c.sni, c.desktop, c.installed), c.expected);
    }
}

// The outlined attention icon keeps the mark readable: the exclamation mark's bar and dot are
// filled with the light outline colour inside the dark disc, on any background.
TEST_F(StatusIconTest, OutlinedAttentionMarkIsLightInADarkDisc) {
    const QImage image = coverage(outlinedAttentionIcon().pixmap(QSize(36, 36), 1.0).toImage());
    const auto at = [&image](double x, double y) {
        return image.pixel(static_cast<int>(x * 2), static_cast<int>((18 - y) * 2));
    };
    EXPECT_EQ(at(13.5, 5.5), kOutlinedHaloColour) << "bar";
    EXPECT_EQ(at(13.5, 2.5), kOutlinedHaloColour) << "dot";
    EXPECT_EQ(at(11.0, 4.5), kOutlinedFigureColour) << "disc";
    EXPECT_EQ(at(14.0, 9.0), kOutlinedHaloColour) << "gap between badge and cylinder";
    EXPECT_EQ(qAlpha(at(1.0, 17.0)), 0) << "corner stays transparent";
}

// Notifications carry the program's icon in every build: by name where the package is installed,
// else as a file the server can read without knowing the theme.
TEST_F(StatusIconTest, NotificationIconIsANameOnlyWhereThePackageIsInstalled) {
    const QStringList originalPaths = QIcon::themeSearchPaths();
    test::TempDir prefix;
    test::TempDir themes;
    test::TempDir runtime;
    const auto svg = test::readFile((kIconDir + QStringLiteral("/scalable/apps/de.vendaro.Backup.svg")).toStdString());

    // From the build tree, nothing anywhere: the drawn figure as a private PNG.
    QIcon::setThemeSearchPaths({QString::fromStdString(themes.path().string())});
    const QString drawn = notificationAppIcon(prefix / "bin", runtime.path());
    const auto png = runtime / "de.vendaro.Backup" / "notification-icon.png";
    EXPECT_EQ(drawn.toStdString(), png.string());
    QImage image(drawn);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(64, 64));
    EXPECT_EQ(std::filesystem::status(png).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(png.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));

    // The demo's theme folder holds the SVG: its path.
    test::writeFile(themes / "hicolor/scalable/apps/de.vendaro.Backup.svg", svg);
    EXPECT_EQ(notificationAppIcon(prefix / "bin", runtime.path()).toStdString(),
              (themes / "hicolor/scalable/apps/de.vendaro.Backup.svg").string());

    // Installed beside the executable: the name, which the server looks up in the same theme.
    test::writeFile(prefix / "share/icons/hicolor/scalable/apps/de.vendaro.Backup.svg", svg);
    EXPECT_EQ(notificationAppIcon(prefix / "bin", runtime.path()), QStringLiteral("de.vendaro.Backup"));
    QIcon::setThemeSearchPaths(originalPaths);
}

} // namespace
} // namespace vendaro
