#include "windows/EditorPieces.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>

#include "desktop/BrandPalette.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace {

int pixelSize(TextStyle style) {
  switch (style) {
    case TextStyle::Body: return 13;
    case TextStyle::Callout: return 12;
    case TextStyle::Caption: return 11;
    case TextStyle::Caption2: return 10;
    case TextStyle::Headline: return 13;
    case TextStyle::Title3: return 15;
    case TextStyle::Title2: return 17;
  }
  return 13;
}

QString rgba(const QColor& c, double alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(int(alpha * 255));
}

QString fieldSheet(const QWidget* field) {
  const QPalette pal = field->palette();
  const QString body = QStringLiteral("padding: 7px 10px; border: 1px solid %1; border-radius: 7px; background: %2;")
                           .arg(rgba(pal.color(QPalette::Text), 0.12), pal.color(QPalette::Base).name());
  return QStringLiteral("%1 { %2 }").arg(QString::fromLatin1(field->metaObject()->className()), body);
}

// Re-applies the field look when the desktop's palette changes (light and dark themes).
class FieldLook : public QObject {
 public:
  explicit FieldLook(QWidget* field) : QObject(field), field_(field) { apply(); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == field_ && event->type() == QEvent::ApplicationPaletteChange) apply();
    return false;
  }

  void apply() {
    const QString sheet = fieldSheet(field_);
    if (field_->styleSheet() != sheet) field_->setStyleSheet(sheet);
  }

 private:
  QWidget* field_;
};

// Passes the wheel on while the picker has no focus.
class PickerWheelGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* picker = qobject_cast<QWidget*>(watched);
    if (!picker || picker->hasFocus()) return false;
    event->ignore();  // unaccepted: the application hands it to the parent
    return true;
  }
};

}  // namespace

void guardPickerWheel(QWidget* picker) {
  picker->setFocusPolicy(Qt::StrongFocus);
  picker->installEventFilter(new PickerWheelGuard(picker));
}

QFont textFont(TextStyle style, QFont::Weight weight) {
  QFont f = QApplication::font();
  f.setPixelSize(pixelSize(style));
  f.setWeight(style == TextStyle::Headline && weight == QFont::Normal ? QFont::DemiBold : weight);
  return f;
}

QColor secondaryTextColor() {
  QColor c = QApplication::palette().color(QPalette::WindowText);
  c.setAlphaF(0.55f);
  return c;
}

QColor tertiaryTextColor() {
  QColor c = QApplication::palette().color(QPalette::WindowText);
  c.setAlphaF(0.35f);
  return c;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::WindowText, color);
  widget->setPalette(pal);
}

QString trimSpacesAndTabs(const QString& text) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

QIcon symbolIcon(const QString& themeName, const QColor& tint, int size) {
  // Offscreen and bare window managers name no icon theme; the symbolic set is Adwaita's.
  static const bool themeSet = [] {
    // Without a platform theme (offscreen) Qt searches only its resources for icons.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory))
      if (!paths.contains(dir)) paths << dir;
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
      QIcon::setThemeName(QStringLiteral("Adwaita"));
    else if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
      QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    return true;
  }();
  (void)themeSet;
  const QIcon source = QIcon::fromTheme(themeName);
  if (source.isNull()) return {};
  QIcon out;
  for (const int scale : {1, 2}) {
    QPixmap pm = source.pixmap(QSize(size * scale, size * scale));
    if (pm.isNull()) continue;
    pm.setDevicePixelRatio(1.0);
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), tint);
    p.end();
    pm.setDevicePixelRatio(scale);
    out.addPixmap(pm);
  }
  return out;
}

void settingsFieldStyle(QWidget* field) {
  static const char* kStyled = "tovrinFieldLook";
  if (!field || field->property(kStyled).toBool()) return;
  field->setProperty(kStyled, true);
  auto* look = new FieldLook(field);
  field->installEventFilter(look);
}

EditingBanner::EditingBanner(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("editingBanner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  icon_ = new QLabel(this);
  // A long word is cut with "…" rather than pushing "取消编辑" and the editor's save
  // button out of the window.
  label_ = new ElidedLabel(QString(), this);
  label_->setObjectName(QStringLiteral("editingBannerText"));
  cancel_ = makeBorderlessButton(QStringLiteral("取消编辑"), TextStyle::Callout, this);
  cancel_->setObjectName(QStringLiteral("cancelEditButton"));
  row->addWidget(icon_);
  row->addWidget(label_, 1);
  row->addWidget(cancel_);
  connect(cancel_, &QToolButton::clicked, this, &EditingBanner::cancelRequested);
  restyle();
}

void EditingBanner::setEditedText(const QString& text) {
  label_->setFullText(QStringLiteral("正在编辑「%1」").arg(text));
}

QString EditingBanner::text() const { return label_->fullText(); }

void EditingBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

void EditingBanner::restyle() {
  const QFont callout = textFont(TextStyle::Callout);
  label_->setFont(callout);
  cancel_->setFont(callout);
  setTextColor(label_, brand::teal());
  icon_->setPixmap(symbolIcon(QStringLiteral("document-edit-symbolic"), brand::teal(), 14).pixmap(14, 14));
}

EditingBanner* editingBanner(const QString& text, std::function<void()> cancel, QWidget* parent) {
  auto* banner = new EditingBanner(parent);
  banner->setEditedText(text);
  if (cancel) QObject::connect(banner, &EditingBanner::cancelRequested, banner, std::move(cancel));
  return banner;
}

QToolButton* makeBorderlessButton(const QString& text, TextStyle style, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setFont(textFont(style));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QIcon deleteIcon() { return symbolIcon(QStringLiteral("user-trash-symbolic"), secondaryTextColor(), 16); }

QToolButton* makeDeleteButton(QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setIcon(deleteIcon());
  if (b->icon().isNull()) b->setText(QStringLiteral("删除"));  // no icon theme at all
  b->setToolTip(QStringLiteral("删除"));
  b->setAccessibleName(QStringLiteral("删除"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

void bringToFront(QWidget* window) {
  window->show();
  // A minimised window would stay in the task bar while the user waits for it.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->raise();
  window->activateWindow();
}

void showCentred(QWidget* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  bringToFront(window);
}

}  // namespace tovrin::windows
