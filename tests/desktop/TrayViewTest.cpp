/*
 * Tests TrayView's QMenu as built from menuLayout, how each MenuModel state shows on the actions,
 * and how clicks and menu opening reach the handlers. Actions are found by walking menuLayout in
 * step with the menu's non-separator actions, so the menu has to keep layout order. The handlers
 * only record into a Recorder, which must outlive the view because the lambdas hold it by
 * reference.
 */
#include "desktop/TrayView.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vendaro {
namespace {

// The item's enum value, used only to number the sample titles.
std::size_t at(MenuItemId id) {
    return static_cast<std::size_t>(id);
}

// Each item starts as "row N", enabled only for commands. The error row has markup in title and
// tooltip, lastBackup has a tooltip, stale is hidden, sync is disabled and login is checked.
MenuModel sampleModel() {
    MenuModel model;
    for (const auto& entry : menuLayout())
        if (entry.item)
            model[*entry.item] = {.title = "row " + std::to_string(at(*entry.item)), .enabled = entry.isCommand};
    model[MenuItemId::backupFolderInfo].title = "Backups: ~/Downloads/vendaro_backup";
    model[MenuItemId::reportFolderInfo].title = "Berichte: ~/Sales & Reports";
    model[MenuItemId::lastBackup].toolTip = "backup_2024-01-01.sql.gz";
    model[MenuItemId::error] = {.title = "⚠︎ <b>kaputt</b>", .toolTip = "<b>kaputt</b> & mehr", .hidden = false};
    model[MenuItemId::stale].hidden = true;
    model[MenuItemId::sync].enabled = false;
    model[MenuItemId::login].checked = true;
    model.toolTip = "Vendaro Backup";
    return model;
}

struct Recorder {
    std::vector<MenuItemId> commands;
    int aboutToShow = 0;
};

TrayView::Handlers recording(Recorder& recorder) {
    return {.iconFor = [](StatusIconKind) { return QIcon(); },
            .onCommand = [&recorder](MenuItemId id) { recorder.commands.push_back(id); },
            .onAboutToShow = [&recorder] { ++recorder.aboutToShow; }};
}

// The action of each item, in layout order, from the menu itself.
std::vector<QAction*> itemActions(QMenu* menu) {
    std::vector<QAction*> actions;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            actions.push_back(action);
    return actions;
}

// Counts only item entries while walking the layout, so index is the item's place among the
// non-separator actions. An id that is not in the layout gives nullptr.
QAction* actionFor(QMenu* menu, MenuItemId id) {
    std::size_t index = 0;
    for (const auto& entry : menuLayout()) {
        if (!entry.item)
            continue;
        if (*entry.item == id)
            return itemActions(menu).at(index);
        ++index;
    }
    return nullptr;
}

TEST(TrayView, BuildsTheLayoutWithSeparatorsAndTheQuitShortcut) {
    Recorder recorder;
    TrayView view(menuLayout(), recording(recorder));
    const QList<QAction*> actions = view.contextMenu()->actions();
    // One action per layout entry, separators included, with each separator where the layout has
    // no item.
    ASSERT_EQ(static_cast<std::size_t>(actions.size()), menuLayout().size());
    for (std::size_t i = 0; i < menuLayout().size(); ++i)
        EXPECT_EQ(actions[qsizetype(i)]->isSeparator(), !menuLayout()[i].item) << i;
    EXPECT_EQ(actionFor(view.contextMenu(), MenuItemId::quit)->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_TRUE(actionFor(view.contextMenu(), MenuItemId::sync)->shortcut().isEmpty());
}

TEST(TrayView, AppliesEveryStateOfTheModel) {
    Recorder recorder;
    TrayView view(menuLayout(), recording(recorder));
    MenuModel model = sampleModel();
    // An information line stays disabled even if a model got that wrong.
    model[MenuItemId::lastCheck].enabled = true;
    view.apply(model);
    QMenu* menu = view.contextMenu();

    EXPECT_EQ(actionFor(menu, MenuItemId::backupFolderInfo)->iconText(), "Backups: ~/Downloads/vendaro_backup");
    EXPECT_EQ(actionFor(menu, MenuItemId::reportFolderInfo)->iconText(), "Berichte: ~/Sales & Reports");
    EXPECT_FALSE(actionFor(menu, MenuItemId::backupFolderInfo)->isEnabled());
    EXPECT_FALSE(actionFor(menu, MenuItemId::lastCheck)->isEnabled());
    EXPECT_TRUE(actionFor(menu, MenuItemId::report)->isEnabled());
    EXPECT_FALSE(actionFor(menu, MenuItemId::sync)->isEnabled());
    EXPECT_FALSE(actionFor(menu, MenuItemId::stale)->isVisible());
    EXPECT_TRUE(actionFor(menu, MenuItemId::error)->isVisible());
    QAction* login = actionFor(menu, MenuItemId::login);
    EXPECT_TRUE(login->isCheckable());
    EXPECT_TRUE(login->isChecked());
    EXPECT_FALSE(actionFor(menu, MenuItemId::about)->isCheckable());

    // Tooltips read as plain text, markup characters included; no tooltip where the model has none.
    QTextDocument shown;
    // Rendering the tooltip as HTML and reading back plain text shows the markup was escaped: the
    // tags and & come back as text.
    shown.setHtml(actionFor(menu, MenuItemId::error)->toolTip());
    EXPECT_EQ(shown.toPlainText(), "<b>kaputt</b> & mehr");
    shown.setHtml(actionFor(menu, MenuItemId::lastBackup)->toolTip());
    EXPECT_EQ(shown.toPlainText(), "backup_2024-01-01.sql.gz");
    EXPECT_EQ(actionFor(menu, MenuItemId::lastReport)->toolTip(), actionFor(menu, MenuItemId::lastReport)->iconText())
        << "Qt's default tooltip, i.e. none set";

    // Later models take states back as well.
    model[MenuItemId::stale].hidden = false;
    model[MenuItemId::login].checked = false;
    // Clearing the tooltip must bring back Qt's default, which equals the icon text.
    model[MenuItemId::lastBackup].toolTip.reset();
    view.apply(model);
    EXPECT_TRUE(actionFor(menu, MenuItemId::stale)->isVisible());
    EXPECT_FALSE(login->isChecked());
    EXPECT_EQ(actionFor(menu, MenuItemId::lastBackup)->toolTip(), actionFor(menu, MenuItemId::lastBackup)->iconText());
}

// Every change of an exported menu reaches the panel as a D-Bus signal and a redraw.
TEST(TrayView, TouchesOnlyTheRowsThatChanged) {
    Recorder recorder;
    TrayView view(menuLayout(), recording(recorder));
    MenuModel model = sampleModel();
    view.apply(model);

    // Connected after the first apply, so only later applies are counted.
    int changed = 0;
    for (QAction* action : view.contextMenu()->actions())
        QObject::connect(action, &QAction::changed, [&changed] { ++changed; });
    auto changes = [&changed] { return std::exchange(changed, 0); };

    // The same model again must touch no action.
    view.apply(model);
    EXPECT_EQ(changes(), 0);

    // One title change touches exactly one action.
    model[MenuItemId::lastCheck].title = "Letzte Prüfung: heute, 10:00";
    view.apply(model);
    EXPECT_EQ(changes(), 1);
}

TEST(TrayView, CommandsArriveQueuedAndTheCheckMarkFollowsOnlyTheModel) {
    Recorder recorder;
    TrayView view(menuLayout(), recording(recorder));
    view.apply(sampleModel());
    QAction* login = actionFor(view.contextMenu(), MenuItemId::login);

    // sync is disabled in the sample model, so it is enabled by hand before being triggered.
    actionFor(view.contextMenu(), MenuItemId::sync)->setEnabled(true);
    actionFor(view.contextMenu(), MenuItemId::sync)->trigger();
    login->trigger();
    // Not from within the menu's (or the panel's) call: a command may open a modal dialog.
    EXPECT_TRUE(recorder.commands.empty());
    EXPECT_TRUE(login->isChecked()) << "the click must not flip the mark";

    // Queued commands run once events are processed, in trigger order.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.commands, (std::vector{MenuItemId::sync, MenuItemId::login}));
    // Information lines send nothing, even when triggered.
    actionFor(view.contextMenu(), MenuItemId::lastBackup)->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.commands.size(), 2u);
}

TEST(TrayView, OpeningTheMenuAsksForARefresh) {
    Recorder recorder;
    TrayView view(menuLayout(), recording(recorder));
    // Emitting the signal directly stands in for the menu opening.
    emit view.contextMenu()->aboutToShow();
    EXPECT_EQ(recorder.aboutToShow, 1);
}

} // namespace
} // namespace vendaro
