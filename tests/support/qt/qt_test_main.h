// Registration of Qt Test classes for the shared main of the Qt Test
// programs (<folder>_qt_tests, built from a test folder's qt/*.cpp). Each
// source registers the classes it defines,
//
//   class ConnectionWindowTest : public QObject { Q_OBJECT  private slots: ... };
//   KRV_QT_TEST(ConnectionWindowTest)
//
// and the main runs every registered class with QTest::qExec under one
// QApplication (offscreen under ctest). `<program> <Class> [Qt Test options]`
// runs one class with Qt Test's own options (functions, -o, -v2...).
#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace krv::testing {

using QtTestFactory = std::function<std::unique_ptr<QObject>()>;

// Adds a test class to the program's list; true, for a static initialiser.
bool registerQtTest(const char* name, QtTestFactory make);

}  // namespace krv::testing

#define KRV_QT_TEST(Class)                                                 \
  [[maybe_unused]] static const bool krvQtTestRegistered_##Class =        \
      ::krv::testing::registerQtTest(#Class, [] { return std::unique_ptr<QObject>(new Class); });
