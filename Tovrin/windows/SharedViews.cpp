#include "windows/SharedViews.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "desktop/BrandPalette.h"

namespace tovrin::windows {

namespace brand = tovrin::desktop::brand;

// ---- Colours

QColor successGreen() { return QColor(0x2E, 0x9E, 0x4F); }
QColor failureRed() { return QColor(0xD7, 0x3A, 0x32); }

// ---- Symbols

namespace icons {

namespace {

// Our own drawings, in the resource ":/tovrin/icons".
QString own(const char* file) { return QStringLiteral(":/tovrin/icons/%1.svg").arg(QLatin1String(file)); }

const QHash<QString, QString>& table() {
  static const QHash<QString, QString> t = {
      {QStringLiteral("cpu"), own("cpu")},
      {QStringLiteral("character.book.closed"), QStringLiteral("accessories-dictionary-symbolic")},
      {QStringLiteral("arrow.left.arrow.right"), own("arrow-left-arrow-right")},
      {QStringLiteral("square.grid.2x2"), QStringLiteral("view-grid-symbolic")},
      {QStringLiteral("gearshape"), QStringLiteral("emblem-system-symbolic")},
      {QStringLiteral("waveform"), own("waveform")},
      {QStringLiteral("dot.radiowaves.left.and.right"), own("dot-radiowaves")},
      {QStringLiteral("ellipsis.circle"), own("ellipsis-circle")},
      {QStringLiteral("plus.circle.fill"), own("plus-circle-fill")},
      {QStringLiteral("plus"), QStringLiteral("list-add-symbolic")},
      {QStringLiteral("pencil"), QStringLiteral("document-edit-symbolic")},
      {QStringLiteral("checkmark.circle.fill"), own("checkmark-circle-fill")},
      {QStringLiteral("exclamationmark.triangle.fill"), own("exclamationmark-triangle-fill")},
      {QStringLiteral("app.dashed"), own("app-dashed")},
      {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic")},
      {QStringLiteral("hand.raised.fill"), QStringLiteral("security-high-symbolic")},
      {QStringLiteral("key.fill"), QStringLiteral("dialog-password-symbolic")},
      {QStringLiteral("mic.fill"), QStringLiteral("audio-input-microphone-symbolic")},
      {QStringLiteral("accessibility"), QStringLiteral("preferences-desktop-accessibility-symbolic")},
      {QStringLiteral("keyboard"), QStringLiteral("input-keyboard-symbolic")},
      {QStringLiteral("magnifyingglass"), QStringLiteral("system-search-symbolic")},
      {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy-symbolic")},
      {QStringLiteral("clock"), QStringLiteral("document-open-recent-symbolic")},
  };
  return t;
}

}  // namespace

QString sourceName(const QString& symbol) { return table().value(symbol); }

QIcon symbol(const QString& name) {
  const QString source = sourceName(name);
  if (source.isEmpty()) return {};
  if (source.startsWith(QLatin1Char(':'))) return QIcon(source);
  return symbolIcon(source, QApplication::palette().color(QPalette::WindowText));
}

QPixmap tinted(const QString& name, const QColor& tint, int size, qreal dpr) {
  const QString source = sourceName(name);
  QIcon shape;
  if (source.startsWith(QLatin1Char(':'))) shape = QIcon(source);  // our drawings are black: tinted here
  else if (!source.isEmpty()) shape = themeSymbol(source);
  return tintedPixmap(shape, tint, QSize(size, size), dpr);
}

}  // namespace icons

// ---- BrandButton

namespace {
constexpr int kButtonPadH = 14, kButtonPadV = 6;
constexpr qreal kButtonRadius = 8;
}  // namespace

BrandButton::BrandButton(const QString& text, bool prominent, QWidget* parent)
    : QPushButton(text, parent), prominent_(prominent) {
  setFont(textFont(TextStyle::Callout, QFont::DemiBold));
  setCursor(Qt::PointingHandCursor);
  setAutoDefault(false);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

qreal BrandButton::paintOpacity() const {
  if (!isEnabled()) return 0.4;
  return isDown() ? 0.75 : 1.0;
}

QSize BrandButton::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 2 * kButtonPadH, fm.height() + 2 * kButtonPadV};
}

void BrandButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(paintOpacity());
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(prominent_ ? brand::accent() : brand::mint());
  p.drawRoundedRect(r, kButtonRadius, kButtonRadius);
  if (hasFocus() && focusPolicy() != Qt::NoFocus) {
    QColor ring = brand::accent();
    ring.setAlphaF(0.5f);
    p.setPen(QPen(ring, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), kButtonRadius - 1, kButtonRadius - 1);
  }
  p.setPen(prominent_ ? QColor(Qt::white) : brand::teal());
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- TagLabel

namespace {
constexpr int kTagPadH = 7, kTagPadV = 2;
}

TagLabel::TagLabel(const QString& text, const QColor& color, QWidget* parent) : QLabel(text, parent), color_(color) {
  setFont(textFont(TextStyle::Caption2, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TagLabel::setColor(const QColor& color) {
  color_ = color;
  update();
}

QSize TagLabel::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 2 * kTagPadH, fm.height() + 2 * kTagPadV};
}

void TagLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = color_;
  fill.setAlphaF(color_.alphaF() * 0.15f);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  const QRectF r(rect());
  const qreal radius = r.height() / 2;
  p.drawRoundedRect(r, radius, radius);
  p.setPen(color_);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- RowIcon

RowIcon::RowIcon(const QString& symbol, const QColor& tint, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tint_(tint) {
  setFixedSize(kSize, kSize);
}

void RowIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(brand::mint());
  p.drawRoundedRect(QRectF(rect()), 7, 7);
  // The symbol at the size a 13 px medium glyph takes.
  constexpr int kSymbol = 15;
  const QPixmap pm = icons::tinted(symbol_, tint_, kSymbol, devicePixelRatioF());
  p.drawPixmap(QPointF((kSize - kSymbol) / 2.0, (kSize - kSymbol) / 2.0), pm);
}

// ---- EmptyRow

EmptyRow::EmptyRow(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setFont(textFont(TextStyle::Callout));
  setContentsMargins(0, 4, 0, 4);
  setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setWordWrap(true);
  applyColour();
}

void EmptyRow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) applyColour();
  QLabel::changeEvent(e);
}

void EmptyRow::applyColour() {
  QPalette pal = palette();
  const QColor c = tertiaryTextColor();
  if (pal.color(QPalette::WindowText) == c) return;
  pal.setColor(QPalette::WindowText, c);
  setPalette(pal);
}

// ---- ElidedLabel

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setTextFormat(Qt::PlainText);
  updateShown();
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  updateShown();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(QStringLiteral("…")) * 3, fm.height()};
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(full_) + 2, fm.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  updateShown();
}

void ElidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) updateShown();
}

void ElidedLabel::updateShown() {
  const QFontMetrics fm(font());
  const QString shown = fm.elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width()));
  if (shown != text()) setText(shown);
  setToolTip(shown == full_ ? QString() : full_);
}

// ---- FormSection

class FormSection::Panel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    QColor line = pal.color(QPalette::WindowText);
    line.setAlphaF(0.10f);
    p.setPen(QPen(line, 1));
    p.setBrush(pal.color(QPalette::Base));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

namespace {
// The thin line between two rows of a section.
class RowDivider : public QWidget {
 public:
  explicit RowDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.08f);
    p.fillRect(rect(), line);
  }
};
}  // namespace

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);
  if (!header.isEmpty()) {
    header_ = new QLabel(header, this);
    header_->setObjectName(QStringLiteral("sectionHeader"));
    header_->setFont(textFont(TextStyle::Callout, QFont::DemiBold));
    header_->setContentsMargins(10, 0, 10, 0);
    setTextColor(header_, secondaryTextColor());
    outer->addWidget(header_);
  }
  panel_ = new Panel(this);
  rowsLayout_ = new QVBoxLayout(panel_);
  rowsLayout_->setContentsMargins(12, 6, 12, 6);
  rowsLayout_->setSpacing(6);
  outer->addWidget(panel_);
  footer_ = new QLabel(this);
  footer_->setObjectName(QStringLiteral("sectionFooter"));
  footer_->setFont(textFont(TextStyle::Caption));
  footer_->setWordWrap(true);
  footer_->setContentsMargins(10, 0, 10, 0);
  setTextColor(footer_, secondaryTextColor());
  outer->addWidget(footer_);
  setFooter(footer);
}

void FormSection::addRow(QWidget* row) {
  if (!rows_.isEmpty()) rowsLayout_->addWidget(new RowDivider(panel_));
  row->setParent(panel_);
  rowsLayout_->addWidget(row);
  rows_.append(row);
}

QWidget* FormSection::addRow(QLayout* layout) {
  auto* w = new QWidget;
  layout->setContentsMargins(0, 0, 0, 0);
  w->setLayout(layout);
  addRow(w);
  return w;
}

void FormSection::clearRows() {
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  rows_.clear();
}

void FormSection::setFooter(const QString& footer) {
  footer_->setText(footer);
  footer_->setVisible(!footer.isEmpty());
}

// ---- FormPage

FormPage::FormPage(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes past the frameless area, which could not show that it has the focus, to the
  // first control; the area follows the focus as it moves on.
  scroll_->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("formContent"));
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(20, 16, 20, 16);
  column_->setSpacing(18);
  column_->addStretch(1);
  scroll_->setWidget(content);
  outer->addWidget(scroll_);
}

FormPage* FormPage::fill(QWidget* screen) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new FormPage(screen);
  outer->addWidget(page);
  return page;
}

void FormPage::addSection(QWidget* w) { column_->insertWidget(column_->count() - 1, w); }

// ---- List rows

ListRowParts makeListRow(RowIcon* icon, const QString& title, TagLabel* tag, const QString& caption,
                         const QList<QWidget*>& trailing) {
  ListRowParts parts;
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 3, 0, 3);
  h->setSpacing(12);
  h->addWidget(icon, 0, Qt::AlignVCenter);

  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* titleLine = new QWidget(row);
  auto* tl = new QHBoxLayout(titleLine);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(6);
  // Cut to the row rather than widening it: a long name would push the trailing
  // buttons out of the window.
  auto* titleLabel = new ElidedLabel(title, titleLine);
  titleLabel->setObjectName(QStringLiteral("rowTitle"));
  titleLabel->setFont(textFont(TextStyle::Body, QFont::Medium));
  titleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  tl->addWidget(titleLabel);
  if (tag) {
    tag->setParent(titleLine);
    tl->addWidget(tag, 0, Qt::AlignVCenter);
  }
  tl->addStretch(1);
  lines->addWidget(titleLine);
  auto* captionLabel = new ElidedLabel(caption, row);
  captionLabel->setObjectName(QStringLiteral("rowCaption"));
  captionLabel->setFont(textFont(TextStyle::Caption));
  setTextColor(captionLabel, secondaryTextColor());
  lines->addWidget(captionLabel);
  h->addLayout(lines, 1);
  for (QWidget* w : trailing) h->addWidget(w, 0, Qt::AlignVCenter);

  parts.row = row;
  parts.title = titleLabel;
  parts.caption = captionLabel;
  parts.titleLine = titleLine;
  return parts;
}

Notice::Notice(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("notice"));
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(10, 6, 10, 6);
  h->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(icons::tinted(QStringLiteral("exclamationmark.triangle.fill"), brand::rust(), 14,
                                devicePixelRatioF()));
  h->addWidget(icon, 0, Qt::AlignTop);
  label_ = new QLabel(text, this);
  label_->setObjectName(QStringLiteral("noticeText"));
  label_->setFont(textFont(TextStyle::Callout));
  label_->setWordWrap(true);
  label_->setTextFormat(Qt::PlainText);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(label_, 1);
}

QString Notice::text() const { return label_->text(); }
void Notice::setText(const QString& text) { label_->setText(text); }

Notice* makeNotice(const QString& text, QWidget* parent) { return new Notice(text, parent); }

}  // namespace tovrin::windows
