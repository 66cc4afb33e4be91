#include "windows/SettingsWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "desktop/BrandPalette.h"
#include "windows/AppRulesSettingsView.h"
#include "windows/DictionaryScreen.h"
#include "windows/GeneralSettingsView.h"
#include "windows/ProvidersSettingsView.h"
#include "windows/SharedViews.h"
#include "windows/SnippetsScreen.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace SettingsTabs {

QString title(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::providers: return QStringLiteral("模型");
    case SettingsTab::dictionary: return QStringLiteral("热词");
    case SettingsTab::snippets: return QStringLiteral("映射");
    case SettingsTab::appRules: return QStringLiteral("场景");
    case SettingsTab::general: return QStringLiteral("通用");
  }
  return {};
}

QString symbol(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::providers: return QStringLiteral("cpu");
    case SettingsTab::dictionary: return QStringLiteral("character.book.closed");
    case SettingsTab::snippets: return QStringLiteral("arrow.left.arrow.right");
    case SettingsTab::appRules: return QStringLiteral("square.grid.2x2");
    case SettingsTab::general: return QStringLiteral("gearshape");
  }
  return {};
}

QString objectName(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::providers: return QStringLiteral("providersTab");
    case SettingsTab::dictionary: return QStringLiteral("dictionaryTab");
    case SettingsTab::snippets: return QStringLiteral("snippetsTab");
    case SettingsTab::appRules: return QStringLiteral("appRulesTab");
    case SettingsTab::general: return QStringLiteral("generalTab");
  }
  return {};
}

}  // namespace SettingsTabs

namespace {

// One tab button: the symbol above the title, 64 px wide; white on an accent rounded
// rectangle when selected, else in the secondary colour. The whole tile is the hit area.
class TabButton : public QAbstractButton {
 public:
  TabButton(SettingsTab tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
    setCheckable(true);
    setText(SettingsTabs::title(tab));
    setObjectName(SettingsTabs::objectName(tab));
    setAccessibleName(SettingsTabs::title(tab));
    setCursor(Qt::PointingHandCursor);
    // A focused tab beside the filled selected one would read as a second selection, so
    // the tabs take no focus; the window's first focus goes to the screen below.
    setFocusPolicy(Qt::NoFocus);
  }

  QSize sizeHint() const override {
    const QFontMetrics fm(titleFont());
    return {64, 7 + kSymbol + 4 + fm.height() + 7};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(brand::accent());
      p.drawRoundedRect(QRectF(rect()), 9, 9);
    }
    const QColor ink = selected ? QColor(Qt::white) : secondaryTextColor();
    const QPixmap icon = icons::tinted(SettingsTabs::symbol(tab_), ink, kSymbol, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - kSymbol) / 2.0, 7), icon);
    p.setPen(ink);
    p.setFont(titleFont());
    const QRect textRect(0, 7 + kSymbol + 4, width(), height() - (7 + kSymbol + 4) - 7);
    p.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, text());
  }

 private:
  static constexpr int kSymbol = 17;
  QFont titleFont() const {
    QFont f = textFont(TextStyle::Caption);
    f.setPixelSize(12);  // 11.5 rounded up: pixel sizes are whole
    f.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
    return f;
  }
  SettingsTab tab_;
};

}  // namespace

SettingsView::SettingsView(app::AppState& state, SettingsTab tab, QWidget* parent)
    : QWidget(parent), state_(state), tab_(tab) {
  setObjectName(QStringLiteral("settingsView"));
  setMinimumSize(720, 560);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("tabBar"));
  bar->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(6);
  row->addStretch(1);
  buttons_ = new QButtonGroup(this);
  buttons_->setExclusive(true);
  for (SettingsTab t : SettingsTabs::allCases) {
    auto* b = new TabButton(t, bar);
    buttons_->addButton(b, int(t));
    row->addWidget(b);
  }
  row->addStretch(1);
  column_->addWidget(bar);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column_->addWidget(divider);

  buttons_->button(int(tab_))->setChecked(true);
  screen_ = makeScreen(tab_);
  if (keeps(tab_)) kept_[std::size_t(tab_)] = screen_;
  column_->addWidget(screen_, 1);
  connect(buttons_, &QButtonGroup::idClicked, this, [this](int id) { setTab(SettingsTab(id)); });
}

QAbstractButton* SettingsView::tabButton(SettingsTab tab) const { return buttons_->button(int(tab)); }

void SettingsView::setTab(SettingsTab tab) {
  if (tab == tab_ && screen_) return;  // the tab shown: nothing changes
  const SettingsTab old = tab_;
  tab_ = tab;
  buttons_->button(int(tab))->setChecked(true);
  QWidget* next = kept_[std::size_t(tab)];
  if (!next) {
    next = makeScreen(tab);
    if (keeps(tab)) kept_[std::size_t(tab)] = next;
  }
  column_->replaceWidget(screen_, next);
  screen_->hide();
  if (!keeps(old)) screen_->deleteLater();
  screen_ = next;
  screen_->show();
  for (QAbstractButton* b : buttons_->buttons()) b->update();
}

bool SettingsView::keeps(SettingsTab tab) { return tab == SettingsTab::dictionary || tab == SettingsTab::snippets; }

QWidget* SettingsView::makeScreen(SettingsTab tab) {
  QWidget* w = nullptr;
  switch (tab) {
    case SettingsTab::providers: w = new ProvidersSettingsView(state_, this); break;
    case SettingsTab::dictionary: w = new DictionaryScreen(state_, this); break;
    case SettingsTab::snippets: w = new SnippetsScreen(state_, this); break;
    case SettingsTab::appRules: w = new AppRulesSettingsView(this); break;
    case SettingsTab::general: w = new GeneralSettingsView(state_, Autostart(), this); break;
  }
  return w;
}

SettingsWindowController& SettingsWindowController::shared() {
  // Never destroyed: the window it owns must not outlive the application object, so
  // reset() runs at quit instead.
  static auto* controller = [] {
    auto* c = new SettingsWindowController;
    if (auto* app = QCoreApplication::instance())
      QObject::connect(app, &QCoreApplication::aboutToQuit, c, &SettingsWindowController::reset);
    return c;
  }();
  return *controller;
}

SettingsView* SettingsWindowController::view() const {
  return window_ ? window_->findChild<SettingsView*>(QStringLiteral("settingsView")) : nullptr;
}

void SettingsWindowController::show(app::AppState& state) {
  if (!window_) {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName(QStringLiteral("settingsWindow"));
    w->setWindowTitle(QStringLiteral("Tovrin 设置"));
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint);
    setScrollingContent(w, new SettingsView(state, SettingsTab::providers, w));
    w->resize(740, 580);
    window_ = w;
    showCentred(w);
    return;
  }
  bringToFront(window_);
}

void SettingsWindowController::reset() {
  if (window_) delete window_.data();
}

}  // namespace tovrin::windows
