// Tovrin lives in the system tray. Until the coordinator and its windows arrive,
// the executable shows its tray icon with a menu that can quit.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstdio>

namespace {
QIcon placeholderMark() {
  QPixmap pix(64, 64);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0xE8, 0x5D, 0x3A));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(20, 8, 24, 34), 12, 12);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0xE8, 0x5D, 0x3A), 5));
  p.drawArc(QRectF(12, 20, 40, 32), 180 * 16, 180 * 16);
  p.drawLine(32, 52, 32, 60);
  return QIcon(pix);
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tovrin");
  QApplication::setOrganizationDomain("tovrin.com");
  QApplication::setQuitOnLastWindowClosed(false);

  std::fprintf(stderr, "Tovrin: the dictation coordinator is not built yet; showing the tray icon only.\n");
  QSystemTrayIcon tray(placeholderMark());
  QMenu menu;
  QAction* quit = menu.addAction(QStringLiteral("退出 Tovrin"));
  QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip(QStringLiteral("Tovrin"));
  tray.show();
  return app.exec();
}
