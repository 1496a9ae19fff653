#include "desktop/StatusNotifierItem.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QPainter>
#include <QtEndian>

#include <unistd.h>

namespace vendaro {

// An icon's pixels as the protocol wants them (iiay): ARGB32 in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmapList = QList<SniPixmap>;
// (sa(iiay)ss): icon name, icon pixels, title, text.
struct SniToolTip {
    QString iconName;
    SniPixmapList images;
    QString title;
    QString text;
};

} // namespace vendaro

Q_DECLARE_METATYPE(vendaro::SniPixmap)
Q_DECLARE_METATYPE(vendaro::SniToolTip)

namespace vendaro {

namespace {

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
// The sizes panels draw status icons at (Plasma 16-24, GNOME 16-32, high density twice that).
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

SniPixmap toSniPixmap(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    SniPixmap pixmap{.width = argb.width(), .height = argb.height(), .bytes = {}};
    pixmap.bytes.resize(qsizetype(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.bytes.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian(line[x], out);
    }
    return pixmap;
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.images << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.images >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument;
}

StatusNotifierIcon statusNotifierIcon(const QIcon& icon) {
    StatusNotifierIcon result;
    if (icon.isNull())
        return result;
    for (const int side : kIconSizes) {
        // Square, whatever the icon's own shape: panels scale a pixmap to their slot.
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        const QImage drawn = icon.pixmap(QSize(side, side), 1.0).toImage();
        QPainter painter(&image);
        painter.drawImage((side - drawn.width()) / 2, (side - drawn.height()) / 2, drawn);
        painter.end();
        result.images.append(image);
    }
    result.name = icon.name();
    if (!result.name.isEmpty()) {
        for (const QString& root : QIcon::themeSearchPaths()) {
            if (QFileInfo(root).isAbsolute() && QFileInfo::exists(root + QStringLiteral("/hicolor/scalable/apps/") +
                                                                  result.name + QStringLiteral(".svg"))) {
                result.themePath = root;
                break;
            }
        }
    }
    return result;
}

// org.kde.StatusNotifierItem on the bus; everything it answers comes from its item. QtDBus finds
// the types of properties by their names as written: hence the full names.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<vendaro::SniPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(QList<vendaro::SniPixmap> OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(QList<vendaro::SniPixmap> AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(vendaro::SniToolTip ToolTip READ toolTip)
public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
        setAutoRelaySignals(false);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QCoreApplication::applicationName(); }
    QString title() const { return QCoreApplication::applicationName(); }
    QString status() const { return item_->status(); }
    int windowId() const { return 0; }
    QString iconThemePath() const { return item_->icon().themePath; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }
    // The reason for this item: a plain click opens the exported menu, drawn by the panel.
    bool itemIsMenu() const { return true; }
    QString iconName() const { return item_->icon().name; }
    QList<vendaro::SniPixmap> iconPixmap() const {
        QList<vendaro::SniPixmap> pixmaps;
        for (const QImage& image : item_->icon().images)
            pixmaps.append(toSniPixmap(image));
        return pixmaps;
    }
    QString none() const { return {}; }
    QList<vendaro::SniPixmap> noPixmaps() const { return {}; }
    vendaro::SniToolTip toolTip() const {
        return {.iconName = {}, .images = {}, .title = item_->toolTip(), .text = {}};
    }

    void announceIcon() { emit NewIcon(); }
    void announceToolTip() { emit NewToolTip(); }
    void announceStatus() { emit NewStatus(item_->status()); }

public slots:
    // The panel opens the menu itself (ItemIsMenu, Menu); these clicks have nothing more to do.
    // A menu of our own would open away from the icon where it cannot be placed.
    void Activate(int, int) {}
    void SecondaryActivate(int, int) {}
    void ContextMenu(int, int) {}
    void Scroll(int, const QString&) {}
    void ProvideXdgActivationToken(const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusNotifierItem* item_;
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, const std::vector<MenuLayoutEntry>& layout,
                                       DBusMenu::Handlers handlers, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), menu_(new DBusMenu(layout, std::move(handlers), this)) {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmapList>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
    adaptor_ = new StatusNotifierItemAdaptor(this);
}

StatusNotifierItem::~StatusNotifierItem() {
    if (!started_)
        return;
    bus_.unregisterObject(kItemPath);
    bus_.unregisterService(serviceName_);
}

bool StatusNotifierItem::start() {
    if (started_)
        return true;
    if (!bus_.isConnected())
        return false;
    // One item per process is the rule; the number keeps the name apart from Qt's own item
    // should one ever be created beside it.
    static int instances = 0;
    const QString name =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(QStringLiteral("v%1").arg(++instances));
    if (!bus_.registerObject(kItemPath, this)) {
        return false;
    }
    if (!menu_->exportOn(bus_, kMenuPath) || !bus_.registerService(name)) {
        bus_.unregisterObject(kItemPath);
        bus_.unregisterObject(kMenuPath);
        return false;
    }
    serviceName_ = name;
    started_ = true;
    // A panel that starts (or restarts) brings a new watcher: register with it again.
    auto* watcher = new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierItem::registerWithWatcher);
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    auto call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                               kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    // By path: the watcher takes our unique name with it. Given the well-known name, GNOME's
    // extension lists the item under that name alone, without a path.
    call << kItemPath;
    // No watcher yet is no error: it is registered with when it comes.
    bus_.asyncCall(call);
}

void StatusNotifierItem::setIcon(const StatusNotifierIcon& icon) {
    const bool same = icon.name == icon_.name && icon.themePath == icon_.themePath && icon.images == icon_.images;
    if (same)
        return;
    icon_ = icon;
    if (started_)
        adaptor_->announceIcon();
}

void StatusNotifierItem::setToolTip(const QString& text) {
    if (text == toolTip_)
        return;
    toolTip_ = text;
    if (started_)
        adaptor_->announceToolTip();
}

void StatusNotifierItem::setStatus(const QString& status) {
    if (status == status_)
        return;
    status_ = status;
    if (started_)
        adaptor_->announceStatus();
}

} // namespace vendaro

#include "StatusNotifierItem.moc"
