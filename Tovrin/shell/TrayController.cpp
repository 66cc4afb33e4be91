#include "shell/TrayController.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AppLogging.h"
#include "shell/MenuContent.h"
#include "shell/TovrinMark.h"

namespace tovrin::shell {

using app::lcState;

FallbackWindow::FallbackWindow(MenuContent& menu, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tovrinFallbackWindow"));
  setWindowTitle(QStringLiteral("Tovrin"));
  auto* row = new QHBoxLayout(this);
  mark_ = new QLabel;
  mark_->setObjectName(QStringLiteral("mark"));
  mark_->setFixedSize(36, 36);
  row->addWidget(mark_);
  auto* column = new QVBoxLayout;
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("status"));
  column->addWidget(status_);
  auto* hint = new QLabel(QStringLiteral("桌面没有系统托盘，菜单在这里"));
  QFont small = hint->font();
  if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.85);
  hint->setFont(small);
  hint->setEnabled(false);
  column->addWidget(hint);
  row->addLayout(column, 1);
  // Popped up, not handed to the button: a button's own menu runs a nested event loop
  // until it closes.
  auto* button = new QPushButton(QStringLiteral("菜单"));
  button->setObjectName(QStringLiteral("menuButton"));
  QMenu* popup = menu.menu();
  connect(button, &QPushButton::clicked, this, [button, popup] {
    popup->popup(button->mapToGlobal(QPoint(0, button->height())));
  });
  row->addWidget(button);
}

void FallbackWindow::setMark(const QIcon& icon) { mark_->setPixmap(icon.pixmap(36, 36)); }
void FallbackWindow::setStatus(const QString& text) { status_->setText(text); }

TrayController::TrayController(app::AppState& state, MenuContent& menu, Availability available, QObject* parent)
    : QObject(parent),
      state_(state),
      menu_(menu),
      available_(available ? std::move(available) : Availability([] { return QSystemTrayIcon::isSystemTrayAvailable(); })),
      tray_(std::make_unique<QSystemTrayIcon>()),
      monochrome_(TovrinMark::monochrome()) {
  tray_->setContextMenu(menu_.menu());
  tray_->setToolTip(QStringLiteral("Tovrin"));
  // A left click opens the menu too (XEmbed trays only open it on a right click).
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.menu()->popup(QCursor::pos());
  });
  connect(&state_, &app::AppState::phaseChanged, this, [this] {
    updateIcon(false);
    updateStatus();
  });
  connect(&menu_, &MenuContent::refreshed, this, &TrayController::updateStatus);
  if (qApp) qApp->installEventFilter(this);
  updateIcon(true);
}

TrayController::~TrayController() {
  if (qApp) qApp->removeEventFilter(this);
  delete fallback_.data();
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateMonochrome();
  return QObject::eventFilter(watched, event);
}

void TrayController::followTrayColours(platform::TrayColors& colours) {
  trayColours_ = &colours;
  colours.setHandler([self = QPointer<TrayController>(this)] {
    if (self) self->updateMonochrome();
  });
  updateMonochrome();
}

void TrayController::updateMonochrome() {
  std::optional<QColor> told;
  if (trayColours_) {
    if (const auto palette = trayColours_->current()) told = palette->foreground;
  }
  const QColor colour = TovrinMark::monochrome(told);
  if (colour == monochrome_) return;
  monochrome_ = colour;
  updateIcon(true);
}

void TrayController::updateIcon(bool force) {
  const app::Phase phase = state_.phase();
  // Some StatusNotifier hosts flicker on every new icon: draw only a new look.
  if (!force && drawn_ && TovrinMark::sameLook(*drawn_, phase)) return;
  drawn_ = phase;
  ++iconUpdates_;
  const QIcon icon = TovrinMark::menuBarImage(phase, monochrome_);
  tray_->setIcon(icon);
  if (fallback_) fallback_->setMark(icon);
}

void TrayController::updateStatus() {
  const QString line =
      MenuContent::statusLine(state_.phase(), state_.settingsStore().settings().hotkeyKeyCode);
  tray_->setToolTip(QStringLiteral("Tovrin — ") + line);
  if (fallback_) fallback_->setStatus(line);
}

void TrayController::show() {
  if (available_()) {
    usingTray_ = true;
    tray_->show();
    emit shown();
    return;
  }
  qCWarning(lcState, "桌面没有系统托盘，改用小窗口显示菜单");
  showFallbackAndWatch();
}

void TrayController::showFallbackAndWatch() {
  showFallback();
  QTimer::singleShot(kTrayRecheckEvery, this, [this] { recheckTray(kTrayRechecks - 1); });
}

void TrayController::recheckTray(int left) {
  if (usingTray_) return;
  if (available_()) {
    qCInfo(lcState, "系统托盘出现了，菜单回到托盘");
    usingTray_ = true;
    tray_->show();
    if (fallback_) fallback_->hide();
    return;
  }
  if (left > 0) QTimer::singleShot(kTrayRecheckEvery, this, [this, left] { recheckTray(left - 1); });
}

void TrayController::showFallback() {
  if (!fallback_) {
    fallback_ = new FallbackWindow(menu_);
    fallback_->setMark(tray_->icon());
    updateStatus();
  }
  fallback_->show();
  fallback_->raise();
  fallback_->activateWindow();
  emit shown();
}

void TrayController::reopen() {
  if (!usingTray_) {
    showFallback();
    return;
  }
  // The panel that held the icon may have gone since (a crashed or removed panel).
  if (available_()) return;
  qCWarning(lcState, "系统托盘不见了，改用小窗口显示菜单");
  usingTray_ = false;
  tray_->hide();
  showFallbackAndWatch();
}

}  // namespace tovrin::shell
