// Shows a TrayView the way the agent does (icon created once TrayHostWatcher reports a host,
// or after its patience) and lets a test drive it:
//   stdin, one JSON object per line: a model to apply,
//     {"items": {"<item>": {"title": "", "toolTip": "", "enabled": false, "hidden": false,
//                           "checked": false}}, "icon": "normal" | "attention", "toolTip": ""};
//   stdout, one event per line: "shown sni" | "shown own-sni" | "shown xembed", "applied",
//     "about-to-show",
//     "command <item>" (the model is then applied again, as the controller's refresh does),
//     "click-menu <JSON list of the action texts>" when the menu of a plain click opens.
// Arguments: --patience-ms N (how long to wait for a tray host); --own-item or --qt-item to take
// our own StatusNotifierItem or Qt's, whatever the platform would choose.

#include "desktop/TrayHostWatcher.h"
#include "desktop/TrayView.h"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

using namespace vendaro;

namespace {

constexpr std::array<const char*, kMenuItemCount> kItemNames = {
    "lastBackup",
    "lastReport",
    "lastCheck",
    "error",
    "reportError",
    "stale",
    "damaged",
    "certificate",
    "importIdentity",
    "sync",
    "report",
    "backupFolderInfo",
    "openBackupFolder",
    "changeBackupFolder",
    "reportFolderInfo",
    "openReportFolder",
    "changeReportFolder",
    "login",
    "about",
    "quit",
};

void say(const std::string& line) {
    std::cout << line << std::endl;
}

MenuModel parseModel(const std::string& line) {
    const auto json = nlohmann::json::parse(line);
    MenuModel model;
    for (std::size_t i = 0; i < kMenuItemCount; ++i) {
        const auto found = json.at("items").find(kItemNames[i]);
        if (found == json.at("items").end())
            continue;
        MenuItemState& state = model.items[i];
        state.title = found->value("title", "");
        if (found->contains("toolTip"))
            state.toolTip = found->at("toolTip").get<std::string>();
        state.enabled = found->value("enabled", false);
        state.hidden = found->value("hidden", false);
        if (found->contains("checked"))
            state.checked = found->at("checked").get<bool>();
    }
    model.icon = json.value("icon", "normal") == "attention" ? StatusIconKind::attention : StatusIconKind::normal;
    model.toolTip = json.value("toolTip", "");
    return model;
}

// A plain square per state: what matters here is that the panel gets a different picture.
QIcon drawnIcon(StatusIconKind kind) {
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.fillRect(3, 3, 16, 16, kind == StatusIconKind::attention ? QColor(200, 60, 40) : QColor(40, 90, 200));
    return QIcon(pixmap);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int patienceMs = static_cast<int>(kTrayHostPatience.count());
    const QStringList args = QApplication::arguments();
    if (const auto at = args.indexOf("--patience-ms"); at >= 0 && at + 1 < args.size())
        patienceMs = args.at(at + 1).toInt();

    MenuModel current;
    TrayView* viewPointer = nullptr;
    TrayView view(menuLayout(), TrayView::Handlers{
                                    .iconFor = drawnIcon,
                                    .onCommand =
                                        [&](MenuItemId id) {
                                            say(std::string("command ") + kItemNames[static_cast<std::size_t>(id)]);
                                            viewPointer->apply(current);
                                        },
                                    .onAboutToShow = [] { say("about-to-show"); },
                                });
    viewPointer = &view;
    // --own-item / --qt-item: the route, whatever the platform would choose.
    if (args.contains("--own-item"))
        view.setOwnStatusNotifierItem(true);
    if (args.contains("--qt-item"))
        view.setOwnStatusNotifierItem(false);

    TrayHostWatcher hosts(QDBusConnection::sessionBus(), std::chrono::milliseconds(patienceMs));
    QObject::connect(&hosts, &TrayHostWatcher::ready, &view, [&view](bool hostRegistered) {
        view.showIcon(hostRegistered);
        if (view.clickMenu())
            QObject::connect(view.clickMenu(), &QMenu::aboutToShow, &view, [&view] {
                auto texts = nlohmann::json::array();
                for (const QAction* action : view.clickMenu()->actions())
                    if (!action->isSeparator())
                        texts.push_back(action->text().toStdString());
                say("click-menu " + texts.dump());
            });
        switch (view.route()) {
        case TrayView::Route::statusNotifierItem:
            return say("shown sni");
        case TrayView::Route::ownStatusNotifierItem:
            return say("shown own-sni");
        case TrayView::Route::xembed:
            return say("shown xembed");
        case TrayView::Route::notShown:
            return say("shown nothing");
        }
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &view, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty())
                continue;
            current = parseModel(line);
            view.apply(current);
            say("applied");
        }
    });

    hosts.start();
    return QApplication::exec();
}
