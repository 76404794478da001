// Saving a window for scripts/screenshots: the window drawn offscreen into
// "<dir>/<name>" as PNG, checked to be a drawn window. Header only; for the
// Qt Test classes that make the documentation's pictures.
#pragma once

#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

namespace krv::testing {

inline void saveScreenshot(QWidget& window, const QString& dir, const char* name) {
  const QImage image = window.grab().toImage();
  QVERIFY(!image.isNull() && image.width() > 100 && image.height() > 80);
  QVERIFY(image.save(QDir(dir).filePath(QString::fromLatin1(name)), "PNG"));
}

}  // namespace krv::testing
