#include "windows/DictionaryScreen.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QShortcut>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "app/AppState.h"
#include "core/Text.h"
#include "desktop/BrandPalette.h"
#include "stores/DictionaryStore.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace {
const QString kEllipsis = QStringLiteral("…");
// Characters a row keeps of a title or caption: more than the widest window shows on
// its lines, few enough that measuring them costs nothing.
constexpr int kTitleChars = 400;
// Characters of a title and a caption that a screen reader speaks for a row.
constexpr int kSpokenTitleChars = 60;
constexpr int kSpokenCaptionChars = 40;
// How long a new or restored row stays marked when the list has no focus.
constexpr int kFlashMs = 2500;
}  // namespace

QString leadOf(const std::string& utf8, int maxChars, bool oneLine) {
  return QString::fromStdString(text::lead(utf8, std::size_t(std::max(0, maxChars)), oneLine));
}

namespace {

// The lines of `text` wrapped at `width` in `font`, at most `maxLines`, the last cut
// with "…" when text is left over. `text` is an excerpt: it is laid out only as far as
// the lines shown.
QStringList clampLines(const QString& text, const QFont& font, int width, int maxLines) {
  const QFontMetrics fm(font);
  width = std::max(width, fm.horizontalAdvance(kEllipsis) * 2);
  QStringList out;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& para = paragraphs[p];
    QTextLayout layout(para, font);
    QList<QPair<int, int>> lines;
    layout.beginLayout();
    // One line past the ones that may show tells whether more is left.
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() <= maxLines - out.size();
         line = layout.createLine()) {
      line.setLineWidth(width);
      lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    if (lines.isEmpty()) lines.append({0, 0});
    const bool paraLeft = lines.last().first + lines.last().second < para.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const bool more = i + 1 < lines.size() || paraLeft || p + 1 < paragraphs.size();
      if (out.size() == maxLines - 1 && more) {
        // The last line that may show: what is left of this paragraph, cut with "…".
        const QString rest = para.mid(lines[i].first);
        QString shown = fm.elidedText(rest, Qt::ElideRight, width - fm.horizontalAdvance(kEllipsis));
        if (!shown.endsWith(kEllipsis)) shown += kEllipsis;
        out << shown;
        return out;
      }
      out << para.mid(lines[i].first, lines[i].second);
    }
  }
  return out;
}

// A borderless tool button and a switch exactly like a row's own would be, never
// shown: the list measures its parts with them and the style draws them in their likeness.
class PartButton : public QToolButton {
 public:
  using QToolButton::initStyleOption;
  using QToolButton::QToolButton;
};
class PartCheck : public QCheckBox {
 public:
  using QCheckBox::initStyleOption;
  using QCheckBox::QCheckBox;
};

constexpr int kRowPad = 3;       // above and below a row's content
constexpr int kRowInset = 6;     // left and right of it: room for the keys' mark around it
constexpr int kDividerGap = 13;  // 6 px, the divider line, 6 px: between two rows
constexpr int kSpacing = 12;     // between the icon, the texts and the trailing parts
constexpr int kTagPadH = 7, kTagPadV = 2;

}  // namespace

// ---- The model

int DictionaryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant DictionaryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const DictionaryListRow& r = rows_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole: return r.title;
    case Qt::AccessibleTextRole: return r.spoken.isEmpty() ? r.title : r.spoken;
    case Qt::CheckStateRole:
      if (r.checkText.isEmpty()) return {};
      return r.checked ? Qt::Checked : Qt::Unchecked;
    case KeyRole: return r.key;
    default: return {};
  }
}

int DictionaryListModel::rowOf(const QString& key) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return int(i);
  return -1;
}

void DictionaryListModel::sync(std::vector<DictionaryListRow> next) {
  QHash<QString, int> nextAt;
  nextAt.reserve(qsizetype(next.size()));
  for (std::size_t i = 0; i < next.size(); ++i) nextAt.insert(next[i].key, int(i));
  QSet<QString> oldKeys;
  oldKeys.reserve(qsizetype(rows_.size()));
  for (const DictionaryListRow& r : rows_) oldKeys.insert(r.key);
  if (nextAt.size() != qsizetype(next.size()) || oldKeys.size() != qsizetype(rows_.size())) {
    // A key twice (a hand-edited file): rows cannot be told apart, so start over.
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    return;
  }
  // The rows that went, a run at a time from the end.
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    if (nextAt.contains(rows_[std::size_t(i)].key)) continue;
    int first = i;
    while (first > 0 && !nextAt.contains(rows_[std::size_t(first - 1)].key)) --first;
    beginRemoveRows(QModelIndex(), first, i);
    rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
    endRemoveRows();
    i = first;
  }
  // The rows left must stand in their new order; a move starts over.
  for (std::size_t i = 1; i < rows_.size(); ++i) {
    if (nextAt.value(rows_[i - 1].key) > nextAt.value(rows_[i].key)) {
      beginResetModel();
      rows_ = std::move(next);
      endResetModel();
      return;
    }
  }
  // Then the new rows where they stand, and the changed ones one by one.
  std::size_t k = 0;
  for (std::size_t i = 0; i < next.size();) {
    if (k < rows_.size() && rows_[k].key == next[i].key) {
      if (!(rows_[k] == next[i])) {
        rows_[k] = std::move(next[i]);
        const QModelIndex changed = index(int(k));
        emit dataChanged(changed, changed);
      }
      ++k;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < next.size() && (k >= rows_.size() || next[j].key != rows_[k].key)) ++j;
    beginInsertRows(QModelIndex(), int(k), int(k + (j - i)) - 1);
    rows_.insert(rows_.begin() + std::ptrdiff_t(k), std::make_move_iterator(next.begin() + std::ptrdiff_t(i)),
                 std::make_move_iterator(next.begin() + std::ptrdiff_t(j)));
    endInsertRows();
    k += j - i;
    i = j;
  }
}

// ---- The delegate: geometry and painting of one row

class DictionaryRowDelegate : public QStyledItemDelegate {
 public:
  using Part = DictionaryListView::Part;

  explicit DictionaryRowDelegate(DictionaryListView* view) : QStyledItemDelegate(view), view_(view) {
    edit_ = new PartButton(view);
    edit_->setText(QStringLiteral("编辑"));
    edit_->setAutoRaise(true);
    edit_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    edit_->setFont(textFont(TextStyle::Callout));
    remove_ = new PartButton(view);
    remove_->setAutoRaise(true);
    remove_->setIcon(deleteIcon());
    if (remove_->icon().isNull()) remove_->setText(QStringLiteral("删除"));  // no icon theme at all
    check_ = new PartCheck(view);
    check_->setFont(textFont(TextStyle::Caption));
    for (QWidget* w : {static_cast<QWidget*>(edit_), static_cast<QWidget*>(remove_), static_cast<QWidget*>(check_)}) {
      w->hide();
      w->setAttribute(Qt::WA_DontShowOnScreen);
    }
    refreshLook();
  }

  // Takes the fonts and sizes anew (a font or style change); every row is measured again.
  void refreshLook() {
    titleFont_ = textFont(TextStyle::Body, QFont::Medium);
    captionFont_ = textFont(TextStyle::Caption);
    tagFont_ = textFont(TextStyle::Caption2, QFont::Medium);
    titleHeight_ = QFontMetrics(titleFont_).height();
    captionHeight_ = QFontMetrics(captionFont_).height();
    captionLineSpacing_ = QFontMetrics(captionFont_).lineSpacing();
    buttonsHeight_ = std::max(edit_->sizeHint().height(), remove_->sizeHint().height());
    ++look_;
  }

  // The row's content, without the gap above it. A row of one-line texts is as tall as
  // any other of its kind: only wrapped captions are measured.
  int contentHeight(const DictionaryListRow& r, int width) const {
    const int captionH = r.caption.isEmpty() ? 0 : captionHeight(r, width);
    int h = titleHeight_ + (captionH > 0 ? 2 + captionH : 0);
    h = std::max({h, RowIcon::kSize, buttonsHeight_});
    if (!r.checkText.isEmpty()) h = std::max(h, checkSize(r).height());
    return h + 2 * kRowPad;
  }

  int rowHeight(int row, int width) const {
    const DictionaryListRow& r = view_->listModel()->at(row);
    // A wrapped caption costs a text layout: measured once per width and look.
    if (r.measured.width != width || r.measured.look != look_) {
      r.measured = {width, look_, contentHeight(r, width)};
      ++view_->measuredRows_;
    }
    return (row > 0 ? kDividerGap : 0) + r.measured.height;
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int width = view_->viewport()->width();
    return {width, rowHeight(index.row(), width)};
  }

  // Where `part` of the row drawn in `rect` (its gap included) sits.
  QRect partRect(const DictionaryListRow& r, int row, QRect rect, Part part) const {
    QRect content = rect.adjusted(kRowInset, (row > 0 ? kDividerGap : 0) + kRowPad, -kRowInset, -kRowPad);
    const auto centred = [&](QSize s, int right) {
      return QRect(right - s.width(), content.top() + (content.height() - s.height()) / 2, s.width(), s.height());
    };
    int right = content.right() + 1;
    const QRect removeRect = centred(remove_->sizeHint(), right);
    right = removeRect.left() - kSpacing;
    const QRect editRect = centred(edit_->sizeHint(), right);
    right = editRect.left() - kSpacing;
    QRect extra;
    if (!r.checkText.isEmpty()) extra = centred(checkSize(r), right);
    else if (!r.tag.isEmpty()) extra = centred(tagSize(r), right);
    if (!extra.isNull()) right = extra.left() - kSpacing;
    const int textLeft = content.left() + RowIcon::kSize + kSpacing;
    const int textWidth = std::max(1, right - textLeft);
    const int titleH = titleHeight_;
    const int captionH = r.caption.isEmpty() ? 0 : captionHeight(r, rect.width());
    const int linesH = titleH + (captionH > 0 ? 2 + captionH : 0);
    const int textTop = content.top() + (content.height() - linesH) / 2;
    switch (part) {
      case Part::none: return {};
      case Part::title: return {textLeft, textTop, textWidth, titleH};
      case Part::caption:
        if (r.caption.isEmpty()) return {};
        return {textLeft, textTop + titleH + 2, textWidth, captionH};
      case Part::tag: return r.tag.isEmpty() || !r.checkText.isEmpty() ? QRect() : extra;
      case Part::check: return r.checkText.isEmpty() ? QRect() : extra;
      case Part::edit: return editRect;
      case Part::remove: return removeRect;
    }
    return {};
  }

  QStringList shownCaption(const DictionaryListRow& r, int rowWidth) const {
    if (r.caption.isEmpty()) return {};
    // The text column's width does not depend on the caption's height.
    int right = rowWidth - 2 * kRowInset - remove_->sizeHint().width() - kSpacing - edit_->sizeHint().width() - kSpacing;
    if (!r.checkText.isEmpty()) right -= checkSize(r).width() + kSpacing;
    else if (!r.tag.isEmpty()) right -= tagSize(r).width() + kSpacing;
    const int width = std::max(1, right - RowIcon::kSize - kSpacing);
    if (r.captionLines <= 1) return {QFontMetrics(captionFont_).elidedText(r.caption, Qt::ElideRight, width)};
    return clampLines(r.caption, captionFont_, width, r.captionLines);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    ++view_->paintedRows_;
    const int row = index.row();
    const DictionaryListRow& r = view_->listModel()->at(row);
    const QRect rect = option.rect;
    const QPalette& pal = view_->palette();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (row > 0) {
      QColor line = pal.color(QPalette::WindowText);
      line.setAlphaF(0.08f);
      p->fillRect(QRect(rect.left(), rect.top() + 6, rect.width(), 1), line);
    }
    const QRect content = rect.adjusted(kRowInset, (row > 0 ? kDividerGap : 0) + kRowPad, -kRowInset, -kRowPad);
    // The row the keys act on is marked whenever the list has the focus, however it got
    // it (the style's own focus frame shows only after Tab); a row just added or put back
    // is tinted for a moment.
    const bool keysRow = view_->hasFocus() && view_->currentIndex().row() == row;
    const bool flashed = !view_->flashKey_.isEmpty() && r.key == view_->flashKey_;
    if (keysRow || flashed) {
      const QRectF mark = QRectF(QRect(rect.left(), content.top() - 2, rect.width(), content.height() + 4))
                              .adjusted(1, 1, -1, -1);
      QColor fill = brand::accent();
      fill.setAlphaF(keysRow ? 0.10f : 0.16f);
      p->setPen(keysRow ? QPen(brand::accent(), 2) : Qt::NoPen);
      p->setBrush(fill);
      p->drawRoundedRect(mark, 6, 6);
    }

    // The icon tile.
    const QRect icon(content.left(), content.top() + (content.height() - RowIcon::kSize) / 2, RowIcon::kSize,
                     RowIcon::kSize);
    p->setPen(Qt::NoPen);
    p->setBrush(brand::mint());
    p->drawRoundedRect(QRectF(icon), 7, 7);
    constexpr int kSymbol = 15;
    const QPixmap symbol = icons::tinted(view_->symbol_, brand::teal(), kSymbol, view_->devicePixelRatioF());
    p->drawPixmap(QPointF(icon.left() + (RowIcon::kSize - kSymbol) / 2.0, icon.top() + (RowIcon::kSize - kSymbol) / 2.0),
                  symbol);

    // The texts, cut to their column.
    const QRect titleRect = partRect(r, row, rect, Part::title);
    p->setFont(titleFont_);
    p->setPen(pal.color(QPalette::WindowText));
    p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(titleFont_).elidedText(r.title, Qt::ElideRight, titleRect.width()));
    if (!r.caption.isEmpty()) {
      const QRect captionRect = partRect(r, row, rect, Part::caption);
      const QFontMetrics fm(captionFont_);
      p->setFont(captionFont_);
      p->setPen(secondaryTextColor());
      int y = captionRect.top() + fm.ascent();
      for (const QString& line : shownCaption(r, rect.width())) {
        p->drawText(captionRect.left(), y, line);
        y += fm.lineSpacing();
      }
    }

    // The tag, or the row's switch.
    if (const QRect tag = partRect(r, row, rect, Part::tag); !tag.isNull()) {
      const QColor colour = secondaryTextColor();
      QColor fill = colour;
      fill.setAlphaF(colour.alphaF() * 0.15f);
      p->setPen(Qt::NoPen);
      p->setBrush(fill);
      p->drawRoundedRect(QRectF(tag), tag.height() / 2.0, tag.height() / 2.0);
      p->setPen(colour);
      p->setFont(tagFont_);
      p->drawText(tag, Qt::AlignCenter | Qt::TextSingleLine, r.tag);
    }
    if (const QRect check = partRect(r, row, rect, Part::check); !check.isNull()) {
      QStyleOptionButton opt;
      if (check_->text() != r.checkText) check_->setText(r.checkText);
      check_->initStyleOption(&opt);
      opt.state &= ~(QStyle::State_On | QStyle::State_Off | QStyle::State_NoChange);
      opt.state |= r.checked ? QStyle::State_On : QStyle::State_Off;
      opt.rect = check;
      opt.palette = pal;
      decorate(opt, row, Part::check);
      check_->style()->drawControl(QStyle::CE_CheckBox, &opt, p, check_);
    }
    for (auto [part, button] : {std::pair{Part::edit, edit_}, std::pair{Part::remove, remove_}}) {
      QStyleOptionToolButton opt;
      button->initStyleOption(&opt);
      opt.rect = partRect(r, row, rect, part);
      opt.palette = pal;
      decorate(opt, row, part);
      if (opt.state & QStyle::State_MouseOver) opt.activeSubControls = QStyle::SC_ToolButton;
      button->style()->drawComplexControl(QStyle::CC_ToolButton, &opt, p, button);
    }
    p->restore();
  }

 private:
  // Hover and press as the row's own buttons would show them.
  void decorate(QStyleOption& opt, int row, Part part) const {
    opt.state |= QStyle::State_Enabled;
    if (!view_->isActiveWindow()) opt.state &= ~QStyle::State_Active;
    if (view_->hoverRow_ == row && view_->hoverPart_ == part) opt.state |= QStyle::State_MouseOver | QStyle::State_Raised;
    else opt.state &= ~QStyle::State_MouseOver;
    if (view_->pressedRow_ == row && view_->pressedPart_ == part && view_->hoverRow_ == row &&
        view_->hoverPart_ == part) {
      opt.state |= QStyle::State_Sunken;
      opt.state &= ~QStyle::State_Raised;
    }
  }

  int captionHeight(const DictionaryListRow& r, int rowWidth) const {
    if (r.captionLines <= 1) return captionHeight_;
    return int(shownCaption(r, rowWidth).size()) * captionLineSpacing_;
  }

  QSize checkSize(const DictionaryListRow& r) const {
    if (check_->text() != r.checkText) check_->setText(r.checkText);
    return check_->sizeHint();
  }
  QSize tagSize(const DictionaryListRow& r) const {
    const QFontMetrics fm(tagFont_);
    return {fm.horizontalAdvance(r.tag) + 2 * kTagPadH, fm.height() + 2 * kTagPadV};
  }

  DictionaryListView* view_;
  PartButton* edit_;
  PartButton* remove_;
  PartCheck* check_;
  QFont titleFont_, captionFont_, tagFont_;
  int titleHeight_ = 0, captionHeight_ = 0, captionLineSpacing_ = 0, buttonsHeight_ = 0;
  int look_ = 0;
};

// ---- What a screen reader reads of the list
//
// Each row is an item of the list with a short name (title and a short excerpt), the
// keys in its description and its buttons as actions: 编辑, 删除 and, on a snippet,
// 插入前确认 with its state in the row's checked state.

namespace {

const QString kEditAction = QStringLiteral("编辑");
const QString kRemoveAction = QStringLiteral("删除");

class RowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  RowAccessible(DictionaryListView* view, const QModelIndex& index) : view_(view), index_(index) {}

  bool isValid() const override { return view_ && index_.isValid(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    switch (t) {
      case QAccessible::Name: return index_.data(Qt::AccessibleTextRole).toString();
      case QAccessible::Description: return view_->accessibleDescription();
      default: return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->visualRect(index_);
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }

  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) {
      st.invalid = true;
      return st;
    }
    st.focusable = true;
    st.selectable = true;
    const bool current = view_->currentIndex() == QModelIndex(index_);
    st.focused = current && view_->hasFocus();
    st.selected = current;
    if (!view_->rowInSight(index_.row())) {
      st.offscreen = true;
      st.invisible = !view_->isVisible();
    }
    const DictionaryListRow& r = view_->listModel()->at(index_.row());
    if (!r.checkText.isEmpty()) {
      st.checkable = true;
      st.checked = r.checked;
    }
    return st;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    if (!isValid()) return {};
    QStringList names{kEditAction, kRemoveAction};
    const DictionaryListRow& r = view_->listModel()->at(index_.row());
    if (!r.checkText.isEmpty()) names << r.checkText;
    return names;
  }
  QString localizedActionName(const QString& name) const override { return name; }
  QString localizedActionDescription(const QString& name) const override {
    if (!isValid()) return {};
    const DictionaryListRow& r = view_->listModel()->at(index_.row());
    if (name == kEditAction) return QStringLiteral("在上方的编辑器里打开");
    if (name == kRemoveAction) return QStringLiteral("立即删除，可撤销");
    if (name == r.checkText)
      return r.checked ? QStringLiteral("当前已开启，执行后关闭") : QStringLiteral("当前已关闭，执行后开启");
    return {};
  }
  QStringList keyBindingsForAction(const QString& name) const override {
    if (name == kEditAction) return {QStringLiteral("Return")};
    if (name == kRemoveAction) return {QStringLiteral("Delete")};
    if (isValid() && name == view_->listModel()->at(index_.row()).checkText) return {QStringLiteral("space")};
    return {};
  }
  void doAction(const QString& name) override {
    if (!isValid()) return;
    const int row = index_.row();
    if (name == kEditAction) view_->trigger(row, DictionaryListView::Part::edit);
    else if (name == kRemoveAction) view_->trigger(row, DictionaryListView::Part::remove);
    else if (name == view_->listModel()->at(row).checkText) view_->trigger(row, DictionaryListView::Part::check);
  }

  int row() const { return index_.isValid() ? index_.row() : -1; }

 private:
  QPointer<DictionaryListView> view_;
  QPersistentModelIndex index_;
};

class ListAccessible final : public QAccessibleWidget {
 public:
  explicit ListAccessible(DictionaryListView* view) : QAccessibleWidget(view, QAccessible::List) {}

  DictionaryListView* view() const { return static_cast<DictionaryListView*>(widget()); }

  int childCount() const override { return view()->listModel()->rowCount(); }
  QAccessibleInterface* child(int index) const override { return view()->rowAccessible(index); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child && child->role() == QAccessible::ListItem && child->parent() == this)
      return static_cast<const RowAccessible*>(child)->row();
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() ? child(index.row()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    const QModelIndex current = view()->currentIndex();
    return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
  }
};

QAccessibleInterface* listAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String(DictionaryListView::staticMetaObject.className()))
    if (auto* view = qobject_cast<DictionaryListView*>(object)) return new ListAccessible(view);
  return nullptr;
}

}  // namespace

QAccessibleInterface* DictionaryListView::rowAccessible(int row) const {
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  const QString& key = model_->at(row).key;
  if (const auto it = accessibleRows_.constFind(key); it != accessibleRows_.cend()) {
    QAccessibleInterface* known = QAccessible::accessibleInterface(*it);
    if (known && known->isValid() && static_cast<RowAccessible*>(known)->row() == row) return known;
    if (known) QAccessible::deleteAccessibleInterface(*it);
  }
  auto* made = new RowAccessible(const_cast<DictionaryListView*>(this), model_->index(row));
  accessibleRows_.insert(key, QAccessible::registerAccessibleInterface(made));
  return made;
}

void DictionaryListView::dropAccessibleRows(int first, int last) {
  if (accessibleRows_.isEmpty()) return;
  for (int row = first; row <= last && row < model_->rowCount(); ++row) {
    const auto it = accessibleRows_.find(model_->at(row).key);
    if (it == accessibleRows_.end()) continue;
    if (QAccessibleInterface* iface = QAccessible::accessibleInterface(*it)) {
      QAccessibleEvent gone(iface, QAccessible::ObjectDestroyed);
      QAccessible::updateAccessibility(&gone);
      QAccessible::deleteAccessibleInterface(*it);
    }
    accessibleRows_.erase(it);
  }
}

void DictionaryListView::announceRow(int row, QAccessible::Event what) {
  if (!QAccessible::isActive() || row < 0 || row >= model_->rowCount()) return;
  QAccessibleEvent event(rowAccessible(row), what);
  QAccessible::updateAccessibility(&event);
}

// ---- The view

DictionaryListView::DictionaryListView(const QString& symbol, QWidget* parent)
    : QListView(parent), model_(new DictionaryListModel(this)), symbol_(symbol) {
  static const bool accessibleRows = [] {
    QAccessible::installFactory(listAccessibleFactory);
    return true;
  }();
  (void)accessibleRows;
  delegate_ = new DictionaryRowDelegate(this);
  setModel(model_);
  setItemDelegate(delegate_);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setResizeMode(QListView::Adjust);
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The panel behind draws the rounded background.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  connect(model_, &QAbstractItemModel::rowsInserted, this, &DictionaryListView::fitHeight);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, &DictionaryListView::fitHeight);
  connect(model_, &QAbstractItemModel::modelReset, this, &DictionaryListView::fitHeight);
  connect(model_, &QAbstractItemModel::dataChanged, this, &DictionaryListView::fitHeight);
  // The row that takes a deleted current row's place becomes current (Qt would take the
  // one above), so repeated deletes walk down the list as the eye does.
  connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] {
    const int row = std::exchange(refillRow_, -1);
    if (row >= 0 && model_->rowCount() > 0) setCurrentIndex(model_->index(std::min(row, model_->rowCount() - 1)));
  });
  // A screen reader hears of rows that go, change or are reset.
  connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex&, int first, int last) { dropAccessibleRows(first, last); });
  connect(model_, &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { dropAccessibleRows(0, model_->rowCount() - 1); });
  connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
    for (int row = from.row(); row <= to.row(); ++row) {
      announceRow(row, QAccessible::NameChanged);
      announceRow(row, QAccessible::StateChanged);
    }
  });
  flashTimer_ = new QTimer(this);
  flashTimer_->setSingleShot(true);
  flashTimer_->setInterval(kFlashMs);
  connect(flashTimer_, &QTimer::timeout, this, [this] {
    const int row = model_->rowOf(std::exchange(flashKey_, QString()));
    updateRow(row);
  });
}

void DictionaryListView::setKeysHelp(const QString& help) {
  setToolTip(help);
  setAccessibleDescription(help);
}

void DictionaryListView::updateRow(int row) {
  if (row >= 0 && row < model_->rowCount()) viewport()->update(visualRect(model_->index(row)));
}

void DictionaryListView::changeEvent(QEvent* event) {
  QListView::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    delegate_->refreshLook();
    fitHeight();
  }
}

void DictionaryListView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  // A click or Tab into a list without a current row makes the first one current, so
  // the keys never act on a row that shows no mark.
  if (!currentIndex().isValid() && model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  updateRow(currentIndex().row());
}

void DictionaryListView::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  updateRow(currentIndex().row());
}

void DictionaryListView::aboutToRemove(const QString& key) {
  const int row = model_->rowOf(key);
  refillRow_ = row >= 0 && row == currentIndex().row() ? row : -1;
}

bool DictionaryListView::rowInSight(int row) const {
  if (row < 0 || row >= model_->rowCount()) return false;
  QRect r = visualRect(model_->index(row));
  r.setTop(r.top() + (row > 0 ? kDividerGap : 0));  // the gap above a row is not the row
  const QRect shown = viewport()->visibleRegion().boundingRect();
  return shown.contains(QPoint(r.left() + 1, r.top() + 1)) && shown.contains(QPoint(r.left() + 1, r.bottom()));
}

namespace {
QScrollArea* pageAround(const QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) return scroll;
  return nullptr;
}
}  // namespace

void DictionaryListView::scrollToRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  QScrollArea* scroll = pageAround(this);
  if (!scroll || !scroll->widget()) return;
  // The page learns the list's new height through posted layout requests, one level of
  // widgets at a time: let them all arrive first, or a row just added lies past the end
  // the page can scroll to.
  for (int pass = 0; pass < 12; ++pass) {
    const QSize before = scroll->widget()->size();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (scroll->widget()->size() == before && pass > 1) break;
  }
  const QRect r = visualRect(model_->index(row));
  const QPoint top = viewport()->mapTo(scroll->widget(), r.topLeft());
  scroll->ensureVisible(top.x(), top.y() + r.height() / 2, 0, r.height() / 2 + 4);
}

bool DictionaryListView::reveal(const QString& key) {
  const int row = model_->rowOf(key);
  if (row < 0) return false;
  const int old = model_->rowOf(flashKey_);
  flashKey_ = key;
  updateRow(old);
  setCurrentIndex(model_->index(row));
  if (!rowInSight(row)) {
    scrollToRow(row);
    setFocus(Qt::OtherFocusReason);
  }
  updateRow(row);
  flashTimer_->start();
  return true;
}

int DictionaryListView::totalHeight(int width) const {
  int total = 0;
  for (int row = 0, n = model_->rowCount(); row < n; ++row) total += delegate_->rowHeight(row, width);
  return total;
}

void DictionaryListView::fitHeight() {
  const int width = viewport()->width();
  const int h = totalHeight(width);
  fittedWidth_ = width;
  if (h != height() || minimumHeight() != h) setFixedHeight(h);
  updateGeometry();
}

QSize DictionaryListView::sizeHint() const { return {320, height() > 0 ? height() : 0}; }
QSize DictionaryListView::minimumSizeHint() const { return {120, minimumHeight()}; }

void DictionaryListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // A caption wraps anew at another width, which may change the rows' heights.
  if (viewport()->width() != fittedWidth_) fitHeight();
}

void DictionaryListView::updateGeometries() {
  QListView::updateGeometries();
  // Everything shows at once: the page around scrolls, not the list.
  verticalScrollBar()->setRange(0, 0);
}

QRect DictionaryListView::partRect(int row, Part part) const {
  if (row < 0 || row >= model_->rowCount()) return {};
  const QRect rect = visualRect(model_->index(row));
  if (!rect.isValid()) return {};
  return delegate_->partRect(model_->at(row), row, rect, part);
}

DictionaryListView::Part DictionaryListView::partAt(const QPoint& pos, int* rowOut) const {
  const QModelIndex index = indexAt(pos);
  if (rowOut) *rowOut = index.isValid() ? index.row() : -1;
  if (!index.isValid()) return Part::none;
  for (Part part : {Part::remove, Part::edit, Part::check, Part::tag, Part::title, Part::caption})
    if (partRect(index.row(), part).contains(pos)) return part;
  return Part::none;
}

QStringList DictionaryListView::shownCaption(int row) const {
  if (row < 0 || row >= model_->rowCount()) return {};
  return delegate_->shownCaption(model_->at(row), viewport()->width());
}

int DictionaryListView::takePaintedRows() { return std::exchange(paintedRows_, 0); }
int DictionaryListView::takeMeasuredRows() { return std::exchange(measuredRows_, 0); }

void DictionaryListView::setHover(int row, Part part) {
  if (row == hoverRow_ && part == hoverPart_) return;
  const int old = hoverRow_;
  hoverRow_ = row;
  hoverPart_ = part;
  const bool clickable = part == Part::edit || part == Part::remove || part == Part::check;
  viewport()->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (old >= 0 && old < model_->rowCount()) viewport()->update(visualRect(model_->index(old)));
  if (row >= 0 && row != old) viewport()->update(visualRect(model_->index(row)));
}

void DictionaryListView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  int row = -1;
  const Part part = partAt(event->position().toPoint(), &row);
  if (row >= 0) setCurrentIndex(model_->index(row));
  pressedRow_ = row;
  pressedKey_ = row >= 0 ? model_->at(row).key : QString();
  pressedPart_ = part;
  setHover(row, part);
  if (row >= 0) viewport()->update(visualRect(model_->index(row)));
  event->accept();
}

void DictionaryListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mouseReleaseEvent(event);
  int row = -1;
  const Part part = partAt(event->position().toPoint(), &row);
  const int pressedRow = std::exchange(pressedRow_, -1);
  const Part pressedPart = std::exchange(pressedPart_, Part::none);
  const QString pressedKey = std::exchange(pressedKey_, QString());
  if (pressedRow >= 0 && pressedRow < model_->rowCount()) viewport()->update(visualRect(model_->index(pressedRow)));
  event->accept();
  // Released on the part it was pressed on, of the same entry (rows may have moved meanwhile).
  if (row >= 0 && part == pressedPart && model_->at(row).key == pressedKey) trigger(row, part);
}

void DictionaryListView::mouseMoveEvent(QMouseEvent* event) {
  int row = -1;
  const Part part = partAt(event->position().toPoint(), &row);
  setHover(row, part);
  event->accept();
}

void DictionaryListView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A quick second click on a button is a second press, as on a real button.
  mousePressEvent(event);
}

void DictionaryListView::leaveEvent(QEvent* event) {
  setHover(-1, Part::none);
  QListView::leaveEvent(event);
}

void DictionaryListView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Undo)) {
    emit undoRequested();
    return;
  }
  const int row = currentIndex().isValid() ? currentIndex().row() : -1;
  Part part = Part::none;
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: part = Part::edit; break;
    case Qt::Key_Space: part = Part::check; break;
    case Qt::Key_Delete: part = Part::remove; break;
    default: QListView::keyPressEvent(event); return;
  }
  if (row < 0 || event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return;
  // A key acts only on the row it shows marked: a current row scrolled out of sight is
  // brought back first, and the key waits for the next press.
  if (!rowInSight(row)) {
    scrollToRow(row);
    updateRow(row);
    return;
  }
  trigger(row, part);
}

void DictionaryListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  updateRow(previous.row());
  updateRow(current.row());
  if (!current.isValid() || !hasFocus()) return;
  announceRow(current.row(), QAccessible::Focus);
  // The page scrolls the list: bring the current row into its sight.
  if (!rowInSight(current.row())) scrollToRow(current.row());
}

void DictionaryListView::trigger(int row, Part part) {
  if (row < 0 || row >= model_->rowCount()) return;
  const DictionaryListRow& r = model_->at(row);
  const QString key = r.key;
  switch (part) {
    case Part::edit: emit editRequested(key); break;
    case Part::remove: emit removeRequested(key); break;
    case Part::check:
      if (!r.checkText.isEmpty()) emit checkToggled(key, !r.checked);
      break;
    default: break;
  }
}

bool DictionaryListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    int row = -1;
    const Part part = partAt(help->pos(), &row);
    QString tip;
    if (row >= 0) {
      const DictionaryListRow& r = model_->at(row);
      const QRect where = partRect(row, part);
      switch (part) {
        case Part::title:
          if (QFontMetrics(textFont(TextStyle::Body, QFont::Medium)).horizontalAdvance(r.title) > where.width())
            tip = r.title;
          break;
        case Part::caption:
          if (!r.captionTip.isEmpty()) tip = r.captionTip;
          else if (QFontMetrics(textFont(TextStyle::Caption)).horizontalAdvance(r.caption) > where.width())
            tip = r.caption;
          break;
        case Part::check: tip = r.checkTip; break;
        case Part::remove: tip = QStringLiteral("删除"); break;
        default: break;
      }
      if (!tip.isEmpty()) {
        QToolTip::showText(help->globalPos(), tip, viewport(), where);
        return true;
      }
    }
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  return QListView::viewportEvent(event);
}

// ---- Undoing a delete

UndoBar::UndoBar(QWidget* tab) : QFrame(tab) {
  setObjectName(QStringLiteral("undoBar"));
  setAccessibleName(QStringLiteral("撤销删除"));
  const QPalette pal = palette();
  QColor edge = pal.color(QPalette::WindowText);
  edge.setAlphaF(0.18f);
  setStyleSheet(QStringLiteral("#undoBar { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(pal.color(QPalette::Base).name(), edge.name(QColor::HexArgb)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 6, 6);
  row->setSpacing(10);
  label_ = new ElidedLabel(QString(), this);
  label_->setObjectName(QStringLiteral("undoText"));
  label_->setFont(textFont(TextStyle::Callout));
  button_ = makeBorderlessButton(QStringLiteral("撤销"), TextStyle::Callout, this);
  button_->setObjectName(QStringLiteral("undoButton"));
  button_->setToolTip(QStringLiteral("把刚删除的放回原处（列表里也可按 Ctrl+Z）"));
  row->addWidget(label_, 1);
  row->addWidget(button_);
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(kShownMs);
  connect(timer_, &QTimer::timeout, this, &UndoBar::dismiss);
  connect(button_, &QToolButton::clicked, this, [this] { undo(); });
  tab->installEventFilter(this);
  hide();
}

void UndoBar::offer(const QString& what, std::function<void()> restore) {
  restores_.push_back({what, std::move(restore)});
  // A long run of deletions keeps its newest ones.
  if (restores_.size() > 50) restores_.erase(restores_.begin());
  showNewest();
  timer_->start();
  // Told to a screen reader too: the offer is in sight, not in the focus.
  QAccessibleEvent shown(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&shown);
}

bool UndoBar::undo() {
  if (restores_.empty()) return false;
  Offer newest = std::move(restores_.back());
  restores_.pop_back();
  if (restores_.empty()) hide();
  else showNewest();
  timer_->start();
  newest.restore();
  return true;
}

void UndoBar::dismiss() {
  restores_.clear();
  timer_->stop();
  hide();
}

QString UndoBar::text() const { return label_->fullText(); }

void UndoBar::showNewest() {
  QString what = restores_.back().what;
  if (restores_.size() > 1) what += QStringLiteral("（还可撤销 %1 次）").arg(restores_.size() - 1);
  label_->setFullText(what);
  button_->setAccessibleDescription(what);
  setAccessibleName(what);
  place();
  show();
  raise();
}

void UndoBar::place() {
  const QWidget* tab = parentWidget();
  if (!tab) return;
  const int width = std::min(tab->width() - 24, std::max(320, tab->width() / 2));
  const int height = sizeHint().height();
  setGeometry((tab->width() - width) / 2, tab->height() - height - 14, width, height);
}

bool UndoBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

// ---- The tab's frame

QWidget* makeDictionaryFileNotice(const DictionaryStore& store, QWidget* parent) {
  const QString kept = store.unreadableFileKeptAside();
  if (kept.isEmpty()) return nullptr;
  QWidget* notice = makeNotice(
      QStringLiteral("dictionary.json 无法读取，已原样另存为「%1」。这里从空白开始，新的修改会写入新的 dictionary.json。")
          .arg(QFileInfo(kept).fileName()),
      parent);
  notice->setObjectName(QStringLiteral("dictionaryFileNotice"));
  return notice;
}

DictionaryTabFrame DictionaryTabFrame::build(QWidget* tab, const DictionaryStore& store, const QString& footer,
                                             std::function<void()> cancel, DictionaryListView* list,
                                             const QString& emptyText, const QString& emptyName) {
  DictionaryTabFrame f;
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new FormPage(tab);
  outer->addWidget(page);
  if (QWidget* notice = makeDictionaryFileNotice(store, page)) page->addSection(notice);

  f.editorSection = new FormSection(QStringLiteral(" "), footer, page);  // the header follows the mode
  f.editor = new QWidget;
  f.column = new QVBoxLayout(f.editor);
  f.column->setSpacing(8);
  f.banner = editingBanner(QString(), cancel, f.editor);
  if (auto* cancelButton = f.banner->findChild<QToolButton*>(QStringLiteral("cancelEditButton")))
    cancelButton->setToolTip(QStringLiteral("不保存，回到添加（Esc）"));
  // Escape anywhere in the tab leaves an edit without saving (the banner's 取消编辑);
  // it is taken only while an edit is open.
  f.escape = new QShortcut(QKeySequence(Qt::Key_Escape), tab);
  f.escape->setContext(Qt::WidgetWithChildrenShortcut);
  f.escape->setEnabled(false);
  QObject::connect(f.escape, &QShortcut::activated, tab, cancel);
  f.saveButton = new BrandButton(QString(), true, f.editor);
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(f.saveButton);
  f.column->addWidget(f.banner);
  f.column->addLayout(saveRow);
  f.editorSection->addRow(f.editor);
  page->addSection(f.editorSection);

  f.listSection = new FormSection(QStringLiteral(" "), QString(), page);  // the count follows the list
  // One row holding both the empty line and the list, so no divider shows between them.
  auto* rows = new QWidget;
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  f.emptyRow = new EmptyRow(emptyText, rows);
  f.emptyRow->setObjectName(emptyName);
  f.list = list;
  list->setParent(rows);
  column->addWidget(f.emptyRow);
  column->addWidget(list);
  f.listSection->addRow(rows);
  page->addSection(f.listSection);
  // Over the page, at the bottom of the tab: in sight wherever the page is scrolled.
  f.undoBar = new UndoBar(tab);
  QObject::connect(list, &DictionaryListView::undoRequested, f.undoBar, [bar = f.undoBar] { bar->undo(); });
  return f;
}

void DictionaryTabFrame::addField(QWidget* field) {
  field->setParent(editor);
  column->insertWidget(column->count() - 1, field);
}

void DictionaryTabFrame::showMode(bool editing, const QString& liveText, const QString& addHeader,
                                  const QString& editHeader, const QString& addLabel) {
  editorSection->headerLabel()->setText(editing ? editHeader : addHeader);
  banner->setVisible(editing);
  escape->setEnabled(editing);
  banner->setEditedText(liveText);
  saveButton->setText(editing ? QStringLiteral("保存修改") : addLabel);
}

void DictionaryTabFrame::showCount(const QString& countPrefix, std::size_t count) {
  listSection->headerLabel()->setText(QStringLiteral("%1%2 条").arg(countPrefix).arg(qulonglong(count)));
  emptyRow->setVisible(count == 0);
  list->setVisible(count > 0);
}

// ---- The hot-word tab

DictionaryScreen::DictionaryScreen(app::AppState& state, QWidget* parent)
    : DictionaryScreen(state.dictionaryStore(), parent) {}

namespace {
// The aliases as a row shows them; only as many are read as the line can show.
std::string aliasLine(const DictionaryEntry& e, std::size_t budget) {
  std::string line = "别名：";
  for (std::size_t i = 0; i < e.aliases.size() && line.size() < budget; ++i) {
    if (i > 0) line += "、";
    line += e.aliases[i];
  }
  return line;
}

DictionaryListRow entryRow(const DictionaryEntry& e) {
  DictionaryListRow r;
  r.key = QString::fromStdString(e.id.toString());
  r.title = leadOf(e.canonical, kTitleChars);
  r.spoken = leadOf(e.canonical, kSpokenTitleChars, true);
  if (!e.aliases.empty()) {
    const std::string line = aliasLine(e, std::size_t(kTitleChars) * 4);
    r.caption = leadOf(line, kTitleChars);
    r.spoken += QStringLiteral("，") + leadOf(line, kSpokenCaptionChars, true);
  }
  if (e.autoLearned) {
    r.tag = QStringLiteral("自动学习");
    r.spoken += QStringLiteral("（自动学习）");
  }
  return r;
}
}  // namespace

DictionaryScreen::DictionaryScreen(DictionaryStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("dictionaryScreen"));
  frame_ = DictionaryTabFrame::build(
      this, store_, QStringLiteral("加入你的专有名词与常见误听拼写。识别时作为热词提示，润色时纠正音近词。"),
      [this] { cancelEdit(); }, new DictionaryListView(QStringLiteral("character.book.closed")),
      QStringLiteral("还没有热词。"), QStringLiteral("emptyEntriesRow"));
  frame_.list->setObjectName(QStringLiteral("entryList"));
  frame_.list->setAccessibleName(QStringLiteral("已收录的热词"));
  frame_.list->setKeysHelp(QStringLiteral("上下键选择热词，回车编辑，Delete 删除（可撤销，Ctrl+Z）"));
  frame_.editorSection->setObjectName(QStringLiteral("entryEditorSection"));
  frame_.listSection->setObjectName(QStringLiteral("entryListSection"));
  frame_.saveButton->setObjectName(QStringLiteral("saveEntryButton"));
  canonical_ = new QLineEdit;
  canonical_->setObjectName(QStringLiteral("canonicalField"));
  canonical_->setPlaceholderText(QStringLiteral("规范词，如 Tovrin"));
  aliases_ = new QLineEdit;
  aliases_->setObjectName(QStringLiteral("aliasesField"));
  aliases_->setPlaceholderText(QStringLiteral("别名（逗号分隔），如 tovin, tobrin"));
  for (QLineEdit* field : {canonical_, aliases_}) {
    frame_.addField(field);
    settingsFieldStyle(field);
  }

  // The editor first, then the list, as they stand on the page.
  QWidget::setTabOrder(canonical_, aliases_);
  QWidget::setTabOrder(aliases_, frame_.saveButton);
  QWidget::setTabOrder(frame_.saveButton, frame_.list);

  connect(canonical_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  connect(frame_.saveButton, &QPushButton::clicked, this, &DictionaryScreen::save);
  connect(&store_, &DictionaryStore::payloadChanged, this, &DictionaryScreen::syncList);
  connect(frame_.list, &DictionaryListView::editRequested, this, [this](const QString& key) {
    if (auto id = Uuid::parse(key.toStdString())) beginEdit(*id);
  });
  connect(frame_.list, &DictionaryListView::removeRequested, this, [this](const QString& key) {
    if (auto id = Uuid::parse(key.toStdString())) deleteEntry(*id);
  });

  refreshEditor();
  syncList();
}

std::vector<std::string> DictionaryScreen::parseAliases(const QString& text) {
  static const QRegularExpression commas(QStringLiteral("[,\uFF0C]"));
  std::vector<std::string> out;
  for (const QString& raw : text.split(commas, Qt::SkipEmptyParts)) {
    // Spaces and tabs only: a line break inside an alias is kept as typed.
    const QString piece = trimSpacesAndTabs(raw);
    if (!piece.isEmpty()) out.push_back(piece.toStdString());
  }
  return out;
}

void DictionaryScreen::save() {
  const QString canonical = canonical_->text();
  if (canonical.isEmpty()) return;  // the button is disabled then; a shortcut must not add an empty word
  const std::vector<std::string> aliases = parseAliases(aliases_->text());
  const auto& entries = store_.payload().entries;
  const auto existing = editingID_ ? std::find_if(entries.begin(), entries.end(),
                                                  [&](const DictionaryEntry& e) { return e.id == *editingID_; })
                                   : entries.end();
  // Read everything before the store is touched: its change signal updates the list.
  if (existing != entries.end()) {
    DictionaryEntry updated = *existing;
    updated.canonical = canonical.toStdString();
    updated.aliases = aliases;
    clearEditor();
    store_.updateEntry(updated);
  } else {
    // Not editing, or the entry was removed meanwhile: the text becomes a new word.
    DictionaryEntry added;
    added.id = Uuid::random();
    added.canonical = canonical.toStdString();
    added.aliases = aliases;
    added.pinned = true;
    added.autoLearned = false;
    added.hitCount = 0;
    clearEditor();
    store_.addEntry(added);
    // Appended at the end of what may be thousands of rows: shown and marked.
    frame_.list->reveal(QString::fromStdString(added.id.toString()));
  }
}

void DictionaryScreen::beginEdit(const Uuid& id) {
  for (const DictionaryEntry& e : store_.payload().entries) {
    if (e.id != id) continue;
    editingID_ = id;
    QStringList aliases;
    for (const auto& a : e.aliases) aliases << QString::fromStdString(a);
    canonical_->setText(QString::fromStdString(e.canonical));
    aliases_->setText(aliases.join(QStringLiteral(", ")));
    refreshEditor();
    canonical_->setFocus();
    return;
  }
}

void DictionaryScreen::cancelEdit() { clearEditor(); }

void DictionaryScreen::deleteEntry(const Uuid& id) {
  const auto& entries = store_.payload().entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const DictionaryEntry& e) { return e.id == id; });
  if (editingID_ == id) clearEditor();
  if (it == entries.end()) {
    store_.removeEntry(id);
    return;
  }
  // Kept whole (aliases, flags, hit count) with its place, for the undo.
  const DictionaryEntry removed = *it;
  const std::size_t position = std::size_t(it - entries.begin());
  frame_.list->aboutToRemove(QString::fromStdString(id.toString()));
  store_.removeEntry(id);
  frame_.undoBar->offer(QStringLiteral("已删除「%1」").arg(leadOf(removed.canonical, kSpokenTitleChars, true)),
                        [this, removed, position] {
                          store_.restoreEntry(removed, position);
                          frame_.list->reveal(QString::fromStdString(removed.id.toString()));
                          frame_.list->setFocus(Qt::OtherFocusReason);
                        });
}

void DictionaryScreen::clearEditor() {
  editingID_.reset();
  canonical_->clear();
  aliases_->clear();
  refreshEditor();
}

void DictionaryScreen::refreshEditor() {
  frame_.showMode(editingID_.has_value(), canonical_->text(), QStringLiteral("添加热词"), QStringLiteral("编辑热词"),
                  QStringLiteral("添加热词"));
  // A word of spaces counts as typed.
  frame_.saveButton->setEnabled(!canonical_->text().isEmpty());
}

void DictionaryScreen::syncList() {
  const auto& entries = store_.payload().entries;
  std::vector<DictionaryListRow> rows;
  rows.reserve(entries.size());
  for (const DictionaryEntry& e : entries) rows.push_back(entryRow(e));
  frame_.list->listModel()->sync(std::move(rows));
  frame_.showCount(QStringLiteral("已收录 "), entries.size());
}

}  // namespace tovrin::windows
