#include "desktop/StatusIcon.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace vendaro {

namespace {

constexpr qreal kLineWidth = 1.3;

// Strokes `path` with the figure's line. QPainter's own stroker approximates the offset curves
// of a flat ellipse by up to 0.12 points (a pixel and more at large sizes); a finer curve
// threshold keeps the lines as wide as they are meant to be, everywhere along the rings.
void strokePath(QPainter& painter, const QPainterPath& path) {
    QPainterPathStroker stroker;
    stroker.setWidth(kLineWidth);
    stroker.setCapStyle(Qt::FlatCap); // the sides end exactly at the rings' middle heights
    stroker.setCurveThreshold(0.001);
    painter.fillPath(stroker.createStroke(path), Qt::black);
}

QPainterPath ellipse(const QRectF& rect) {
    QPainterPath path;
    path.addEllipse(rect);
    return path;
}

// Renders the figure on demand at the size and scale asked for, so a panel of any height and
// a screen of any scale get the geometry drawn for them instead of a resampled pixmap.
class StatusIconEngine final : public QIconEngine {
public:
    enum class Style { template_, outlined };

    explicit StatusIconEngine(bool badge, Style style = Style::template_) : badge_(badge), style_(style) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const int side = std::min(rect.width(), rect.height());
        if (side <= 0)
            return;
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        // Through an image of its own: the badge's clearing would punch through whatever
        // the painter's device already holds.
        const QImage image = render(side, dpr);
        const QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        painter->drawImage(target, image);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0)
            return {};
        return QPixmap::fromImage(render(side, 1.0));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    // What the StatusNotifierItem export renders; the figure itself is drawn for any size.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {18, 18}, {22, 22}, {24, 24}, {32, 32}, {36, 36}, {48, 48}, {64, 64}};
    }

    QString key() const override { return QStringLiteral("VendaroStatusIcon"); }
    QIconEngine* clone() const override { return new StatusIconEngine(badge_, style_); }

private:
    QImage render(int side, qreal dpr) const {
        return style_ == Style::outlined ? renderOutlinedStatusIcon(badge_, side, dpr)
                                         : renderStatusIcon(badge_, side, dpr, currentColour());
    }

    // A template image is coverage only; it takes the colour of text on the application's
    // window background, which follows the desktop's light or dark colour scheme.
    static QColor currentColour() { return QGuiApplication::palette().color(QPalette::WindowText); }

    bool badge_;
    Style style_;
};

QIcon makeIcon(bool badge, StatusIconEngine::Style style = StatusIconEngine::Style::template_) {
    return QIcon(new StatusIconEngine(badge, style));
}

// The largest alpha within `radius` pixels of each pixel: the figure grown by the outline.
QImage grownAlpha(const QImage& coverage, qreal radius) {
    const int width = coverage.width(), height = coverage.height();
    const int reach = static_cast<int>(std::ceil(radius));
    QImage grown(width, height, QImage::Format_Alpha8);
    grown.setDevicePixelRatio(coverage.devicePixelRatio());
    grown.fill(0);
    for (int y = 0; y < height; ++y) {
        uchar* out = grown.scanLine(y);
        for (int x = 0; x < width; ++x) {
            int best = 0;
            for (int dy = -reach; dy <= reach && best < 255; ++dy) {
                const int sy = y + dy;
                if (sy < 0 || sy >= height)
                    continue;
                const auto* row = reinterpret_cast<const QRgb*>(coverage.constScanLine(sy));
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int sx = x + dx;
                    if (sx < 0 || sx >= width || dx * dx + dy * dy > radius * radius + 0.25)
                        continue;
                    best = std::max(best, qAlpha(row[sx]));
                }
            }
            out[x] = static_cast<uchar>(best);
        }
    }
    return grown;
}

} // namespace

void drawStatusIcon(QPainter& painter, bool badge) {
    painter.save();
    // The figure is described with the origin in the lower left corner and y growing upwards.
    painter.translate(0, kStatusIconCanvas);
    painter.scale(1, -1);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    // Top of the cylinder.
    strokePath(painter, ellipse(QRectF(3, 12, 11, 4)));

    // Sides, from the top ring's middle height down to the bottom ring's.
    QPainterPath sides;
    sides.moveTo(3, 14);
    sides.lineTo(3, 4);
    sides.moveTo(14, 14);
    sides.lineTo(14, 4);
    strokePath(painter, sides);

    // Middle ring and bottom: only their front halves, below the middle heights.
    painter.save();
    painter.setClipRect(QRectF(0, 0, 18, 9));
    strokePath(painter, ellipse(QRectF(3, 7, 11, 4)));
    painter.restore();

    painter.save();
    painter.setClipRect(QRectF(0, 0, 18, 4));
    strokePath(painter, ellipse(QRectF(3, 2, 11, 4)));
    painter.restore();

    if (badge && painter.isActive()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // Clear a disc of radius 5 so that the badge stands free of the cylinder's lines.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.drawEllipse(QRectF(8.5, -0.5, 10, 10));
        // The badge: a disc of radius 4 around the same centre.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawEllipse(QRectF(9.5, 0.5, 8, 8));
        // The exclamation mark's bar and dot, cut out of the disc.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(QRectF(12.9, 3.9, 1.2, 3.4), Qt::black);
        painter.fillRect(QRectF(12.9, 1.9, 1.2, 1.2), Qt::black);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painter.restore();
}

QImage renderStatusIcon(bool badge, int side, qreal devicePixelRatio, const QColor& colour) {
    const int pixels = std::max(1, static_cast<int>(std::lround(side * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.scale(static_cast<qreal>(side) / kStatusIconCanvas, static_cast<qreal>(side) / kStatusIconCanvas);
    drawStatusIcon(painter, badge);
    // The figure is coverage; give it its colour while keeping every pixel's alpha.
    painter.resetTransform();
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, side, side), colour);
    painter.end();
    return image;
}

QImage renderOutlinedStatusIcon(bool badge, int side, qreal devicePixelRatio) {
    const QImage figure = renderStatusIcon(badge, side, devicePixelRatio, QColor::fromRgba(kOutlinedFigureColour));
    const qreal pixelsPerPoint = figure.width() / static_cast<qreal>(kStatusIconCanvas);
    // At least one whole pixel, or small icons would get a halo too faint to separate anything.
    const QImage outline = grownAlpha(figure, std::max<qreal>(1.0, kOutlineWidth * pixelsPerPoint));

    QImage image(figure.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(QColor::fromRgba(kOutlinedHaloColour));
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, outline);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(0, 0, figure);
    painter.end();
    return image;
}

QIcon normalIcon() {
    // Created once and kept for the life of the process; never destroyed, so that no destructor
    // runs at exit after the application object is gone.
    static const QIcon* icon = new QIcon(makeIcon(false));
    return *icon;
}

QIcon attentionIcon() {
    static const QIcon* icon = new QIcon(makeIcon(true));
    return *icon;
}

QIcon outlinedNormalIcon() {
    static const QIcon* icon = new QIcon(makeIcon(false, StatusIconEngine::Style::outlined));
    return *icon;
}

QIcon outlinedAttentionIcon() {
    static const QIcon* icon = new QIcon(makeIcon(true, StatusIconEngine::Style::outlined));
    return *icon;
}

bool panelRecoloursSymbolicIcons(std::string_view currentDesktop) {
    while (!currentDesktop.empty()) {
        const auto end = currentDesktop.find(':');
        const std::string_view name = currentDesktop.substr(0, end);
        if (name == "XFCE" || name == "GNOME")
            return true;
        if (end == std::string_view::npos)
            break;
        currentDesktop.remove_prefix(end + 1);
    }
    return false;
}

StatusIconSource chooseStatusIconSource(bool statusNotifierRoute, std::string_view currentDesktop,
                                        bool themeIconInstalled) {
    // On the XEmbed route Qt paints the pixels itself: a symbolic icon would show in its grey.
    if (statusNotifierRoute && themeIconInstalled && panelRecoloursSymbolicIcons(currentDesktop))
        return StatusIconSource::themeSymbolic;
    return StatusIconSource::outlined;
}

namespace {

QString symbolicName(StatusIconKind kind) {
    return QString::fromLatin1(kind == StatusIconKind::attention ? kAttentionThemeIconName : kNormalThemeIconName);
}

} // namespace

bool hasSymbolicThemeIcon(StatusIconKind kind) {
    const QString name = symbolicName(kind);
    // Lookup falls back to shorter names ("de.vendaro.Backup-attention", then the full-colour
    // "de.vendaro.Backup") when the symbolic one cannot be loaded, e.g. without the SVG icon
    // engine; such an icon would be neither recoloured nor show the right state.
    return QIcon::hasThemeIcon(name) && QIcon::fromTheme(name).name() == name;
}

QIcon statusIcon(StatusIconKind kind, bool statusNotifierRoute, std::string_view currentDesktop) {
    const bool attention = kind == StatusIconKind::attention;
    if (chooseStatusIconSource(statusNotifierRoute, currentDesktop, hasSymbolicThemeIcon(kind)) ==
        StatusIconSource::themeSymbolic)
        return QIcon::fromTheme(symbolicName(kind));
    return attention ? outlinedAttentionIcon() : outlinedNormalIcon();
}

} // namespace vendaro
