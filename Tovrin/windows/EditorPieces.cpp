#include "windows/EditorPieces.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QGuiApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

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
  // The focused field's border is the accent, twice as thick; the padding gives back the
  // extra pixel so the text does not move when the focus arrives.
  const QString focused = QStringLiteral("padding: 6px 9px; border: 2px solid %1;").arg(brand::accent().name());
  // A selector names a Qt class: one of our own subclasses ("ns::Name") is styled as the
  // Qt field it is.
  const QMetaObject* meta = field->metaObject();
  while (meta->superClass() && QByteArray(meta->className()).contains("::")) meta = meta->superClass();
  const QString type = QString::fromLatin1(meta->className());
  return QStringLiteral("%1 { %2 } %1:focus { %3 }").arg(type, body, focused);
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

QIcon themeSymbol(const QString& themeName) {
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
  return QIcon::fromTheme(themeName);
}

QPixmap tintedPixmap(const QIcon& source, const QColor& tint, QSize size, qreal dpr) {
  if (!(dpr > 0)) dpr = 1.0;
  QPixmap out(std::max(1, int(std::ceil(size.width() * dpr))), std::max(1, int(std::ceil(size.height() * dpr))));
  out.fill(Qt::transparent);
  out.setDevicePixelRatio(dpr);
  if (source.isNull() || size.isEmpty()) return out;
  // Asked with the ratio, the icon renders at the device resolution and says so in the
  // pixmap's own ratio; it is then drawn at its logical size, never re-scaled by hand.
  const QPixmap shape = source.pixmap(size, dpr);
  if (shape.isNull()) return out;
  const QSizeF logical = shape.deviceIndependentSize();
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(QRectF(QPointF((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2), logical),
               shape, QRectF(shape.rect()));
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRectF(QPointF(0, 0), out.deviceIndependentSize()), tint);
  return out;
}

namespace {

// Paints its source in one colour at whatever size and ratio a widget asks for.
class TintedIconEngine final : public QIconEngine {
 public:
  TintedIconEngine(QIcon source, QColor tint, int size) : source_(std::move(source)), tint_(tint), size_(size) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, styled(tintedPixmap(source_, tint_, rect.size(), dpr), mode, state));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return styled(tintedPixmap(source_, tint_, size, 1.0), mode, state);
  }
  // `size` is in device pixels; QIcon sets the returned pixmap's ratio itself.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    if (!(scale > 0)) scale = 1.0;
    QPixmap pm = tintedPixmap(source_, tint_, size / scale, scale);
    pm.setDevicePixelRatio(1.0);
    return styled(pm, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(size_, size_)}; }
  QIconEngine* clone() const override { return new TintedIconEngine(*this); }
  QString key() const override { return QStringLiteral("tovrin.tinted"); }

 private:
  // Disabled and selected looks as the style makes them for any icon.
  static QPixmap styled(const QPixmap& pm, QIcon::Mode mode, QIcon::State) {
    if (mode == QIcon::Normal || mode == QIcon::Active || !qApp) return pm;
    QStyleOption opt;
    opt.palette = QApplication::palette();
    const QPixmap out = QApplication::style()->generatedIconPixmap(mode, pm, &opt);
    return out.isNull() ? pm : out;
  }

  QIcon source_;
  QColor tint_;
  int size_;
};

}  // namespace

QIcon symbolIcon(const QString& themeName, const QColor& tint, int size) {
  QIcon source = themeSymbol(themeName);
  if (source.isNull()) return {};
  return QIcon(new TintedIconEngine(std::move(source), tint, size));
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

// ---- Window placement

namespace {

constexpr const char* kScrollName = "windowScroll";

// Room kept for a window manager's frame before the window has one: a title bar and
// thin borders, on the generous side so no title bar ends up under a panel or off the
// screen. Platforms that draw no frame (offscreen, minimal) need none.
QMargins frameAllowance(const QWidget* window) {
  const QRect frame = window->frameGeometry(), inner = window->geometry();
  const QMargins known(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                       frame.bottom() - inner.bottom());
  if (window->isVisible() && !known.isNull()) return known;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return {};
  return QMargins(8, 40, 8, 8);
}

}  // namespace

void setScrollingContent(QWidget* window, QWidget* content) {
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(window);
  scroll->setObjectName(QString::fromLatin1(kScrollName));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // It draws no focus sign: Tab goes past it to the first control, which shows one (the
  // area still follows the focus as it moves through the content).
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(content);
  layout->addWidget(scroll);
}

QRect availableArea(const QWidget* window) {
  QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void fitToScreen(QWidget* window, bool centre) {
  const QRect area = availableArea(window);
  if (area.isEmpty()) return;
  const QMargins frame = frameAllowance(window);
  const QSize room = area.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
  // The content's own minimum, cut to the room (the scroll area takes the rest).
  if (auto* scroll = window->findChild<QScrollArea*>(QString::fromLatin1(kScrollName), Qt::FindDirectChildrenOnly)) {
    QSize wanted(0, 0);
    if (QWidget* content = scroll->widget()) wanted = content->minimumSize().expandedTo(content->minimumSizeHint());
    if (wanted.height() > room.height()) {
      // Too low: the vertical scroll bar takes its width beside the content rather than
      // from it (which would need a horizontal one as well).
      wanted.rwidth() += scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
      if (window->maximumWidth() < wanted.width()) window->setMaximumWidth(std::min(wanted.width(), room.width()));
    }
    window->setMinimumSize(wanted.boundedTo(window->maximumSize()).boundedTo(room));
  } else {
    window->setMinimumSize(window->minimumSize().boundedTo(room));
  }
  const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
  if (size != window->size()) window->resize(size);

  QRect outer = QRect(QPoint(0, 0), size).marginsAdded(frame);
  if (centre) outer.moveCenter(area.center());
  else outer.moveTopLeft(window->frameGeometry().topLeft());
  outer.moveLeft(std::max(area.left(), std::min(outer.left(), area.right() - outer.width() + 1)));
  outer.moveTop(std::max(area.top(), std::min(outer.top(), area.bottom() - outer.height() + 1)));
  // For a top-level window move() places the frame's top-left corner.
  window->move(outer.topLeft());
}

namespace {
void present(QWidget* window) {
  window->show();
  // A minimised window would stay in the task bar while the user waits for it.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->raise();
  window->activateWindow();
}
}  // namespace

void bringToFront(QWidget* window) {
  if (!window->isVisible()) fitToScreen(window, false);
  present(window);
}

void showCentred(QWidget* window) {
  fitToScreen(window, true);
  present(window);
}

}  // namespace tovrin::windows
