// The entry point of the D-Bus tests: one QCoreApplication for the whole run, created only
// after the environment can no longer lead anything to the developer's own buses.
#include <QCoreApplication>

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Every test brings its own bus and hands its connection over explicitly; anything that
    // still reaches for the default buses must find nothing rather than the real desktop.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vendaro-tests", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vendaro-tests", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // A QCoreApplication has no desktop services: QDesktopServices::openUrl can reach only the
    // URL handlers the tests install, never xdg-open.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
