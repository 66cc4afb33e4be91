#include "shell/TrayController.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppLogging.h"
#include "shell/MenuContent.h"
#include "shell/TovrinMark.h"
#include "windows/SharedViews.h"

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
  // It asks the user to act: drawn as the windows draw a warning, never greyed like the hint.
  warning_ = windows::makeNotice(QString());
  warning_->setObjectName(QStringLiteral("warning"));
  warning_->hide();
  column->addWidget(warning_);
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
void FallbackWindow::setWarning(const QString& text) {
  warning_->setText(text);
  warning_->setVisible(!text.isEmpty());
}

TrayController::TrayController(app::AppState& state, MenuContent& menu, platform::TrayPresence& presence,
                               QObject* parent)
    : QObject(parent), state_(state), menu_(menu), presence_(presence), monochrome_(TovrinMark::monochrome()) {
  connect(&state_, &app::AppState::phaseChanged, this, [this] {
    updateIcon(false);
    updateStatus();
  });
  connect(&menu_, &MenuContent::refreshed, this, &TrayController::updateStatus);
  if (qApp) qApp->installEventFilter(this);
  updateIcon(true);
  updateStatus();
}

TrayController::~TrayController() {
  presence_.setHandler({});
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
  mark_ = TovrinMark::menuBarImage(phase, monochrome_);
  if (tray_) tray_->setIcon(mark_);
  if (fallback_) fallback_->setMark(mark_);
}

void TrayController::updateStatus() {
  const QString line =
      MenuContent::statusLine(state_.phase(), state_.settingsStore().settings().hotkeyKeyCode);
  toolTip_ = QStringLiteral("Tovrin — ") + line;
  if (tray_) tray_->setToolTip(toolTip_);
  if (fallback_) {
    fallback_->setStatus(line);
    // Both warnings can stand at once (an AltGr key on a login whose keyring is late).
    QStringList warnings;
    for (const QString& w : {state_.hotkeyWarning(), state_.keyStoreWarning()})
      if (!w.isEmpty()) warnings << w;
    fallback_->setWarning(warnings.join(QLatin1Char('\n')));
  }
}

void TrayController::makeIcon(IconKind kind) {
  kind_ = kind;
  tray_ = std::make_unique<QSystemTrayIcon>(mark_);
  tray_->setToolTip(toolTip_);
  tray_->setContextMenu(menu_.menu());
  // A left click opens the menu too (XEmbed trays only open it on a right click).
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.menu()->popup(QCursor::pos());
  });
}

bool TrayController::trayServes(platform::TrayPresence::State state) const {
  if (!kind_) return state.any();
  return *kind_ == IconKind::statusNotifier ? state.statusNotifier : state.xembed;
}

void TrayController::show() {
  presence_.setHandler([this](platform::TrayPresence::State state) { follow(state); });
  if (trayServes(presence_.current())) {
    useTray();
    emit shown(true);
    return;
  }
  qCWarning(lcState, "桌面没有系统托盘，改用小窗口显示菜单");
  showFallback(true);
  emit shown(false);
}

void TrayController::follow(platform::TrayPresence::State state) {
  const bool serves = trayServes(state);
  if (serves && !usingTray_) {
    qCInfo(lcState, "系统托盘出现了，菜单回到托盘");
    useTray();
  } else if (!serves && usingTray_) {
    qCWarning(lcState, "系统托盘不见了，改用小窗口显示菜单");
    usingTray_ = false;
    // The icon stays shown: Qt docks it again by itself when a tray of its kind returns.
    showFallback(false);
  } else if (!serves && kind_ && state.any()) {
    qCInfo(lcState, "新出现的托盘收不下图标（图标是 %s 方式），菜单留在小窗口",
           *kind_ == IconKind::statusNotifier ? "StatusNotifier" : "XEmbed");
  }
}

void TrayController::useTray() {
  // Qt chooses the icon's kind as it is made, from the host registered at that moment.
  if (!tray_) makeIcon(presence_.current().statusNotifier ? IconKind::statusNotifier : IconKind::xembed);
  usingTray_ = true;
  tray_->show();
  if (fallback_) fallback_->hide();
}

void TrayController::showFallback(bool activate) {
  if (!fallback_) {
    fallback_ = new FallbackWindow(menu_);
    fallback_->setMark(mark_);
    updateStatus();
  }
  fallback_->show();
  fallback_->raise();
  if (activate) fallback_->activateWindow();
}

void TrayController::reopen() {
  if (!usingTray_) showFallback(false);
}

}  // namespace tovrin::shell
