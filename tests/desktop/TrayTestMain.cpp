// The tray tests need a QApplication; ctest runs them inside desktop_session.py, so Qt finds
// the session's own X server and bus, never the real ones.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
