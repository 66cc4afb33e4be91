#pragma once
// Pieces shared by the editors of the settings window (hot words, snippets, the
// provider sheet): the field look, the "now editing" banner and the delete button.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;

namespace tovrin::windows {

class ElidedLabel;

// Text sizes of the windows, in logical pixels (Qt's point sizes would not match the
// intended proportions): body 13, callout 12, caption 11, caption2 10, headline 13
// semibold, title3 15, title2 17.
enum class TextStyle { Body, Callout, Caption, Caption2, Headline, Title3, Title2 };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);

// The secondary and tertiary text colours of the current palette.
QColor secondaryTextColor();
QColor tertiaryTextColor();

// Sets the colour `widget` draws its text in (its WindowText role).
void setTextColor(QWidget* widget, const QColor& color);

// `text` trimmed of spaces and tabs at both ends (line breaks stay).
QString trimSpacesAndTabs(const QString& text);

// A symbolic icon of the desktop's icon theme (Adwaita when the platform names none) as
// the theme draws it; null for an unknown name.
QIcon themeSymbol(const QString& themeName);

// `source` at `size` logical pixels for a screen of `devicePixelRatio`, centred and
// painted in `tint`: a pixmap of that ratio, drawn from the source at the screen's own
// resolution (so it is whole and sharp at any scale). Transparent when `source` is null.
QPixmap tintedPixmap(const QIcon& source, const QColor& tint, QSize size, qreal devicePixelRatio);

// A monochrome symbolic icon of the desktop's icon theme painted in `tint`, drawn afresh
// for every size and device pixel ratio it is asked for (`size` is its natural size). An
// unknown name gives a null icon.
QIcon symbolIcon(const QString& themeName, const QColor& tint, int size = 16);

// The editors' field look: no frame of the style's own, 7 px above and below and 10 px
// at the sides, the text background on a rounded rectangle (radius 7) with a hairline
// of the text colour at 12 %; while it has the focus, a 2 px border in the accent. For
// QLineEdit, QPlainTextEdit and QTextEdit; follows palette changes.
void settingsFieldStyle(QWidget* field);

// Makes a picker (a combo box) change only by a deliberate act: it takes focus by a
// click or Tab but never by the wheel, and a wheel turned over it while it has no focus
// goes to what holds it (the page scrolls) instead of changing its row.
void guardPickerWheel(QWidget* picker);

// "✎ 正在编辑「<text>」 … 取消编辑": shown above an editor while it holds a stored item.
class EditingBanner : public QWidget {
  Q_OBJECT
 public:
  explicit EditingBanner(QWidget* parent = nullptr);
  // The editor's live text; call on every edit so the banner follows the typing.
  void setEditedText(const QString& text);
  // The whole banner text (a long one is shown cut with "…").
  QString text() const;

 signals:
  void cancelRequested();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QLabel* icon_;
  ElidedLabel* label_;
  QToolButton* cancel_;
};

// An EditingBanner showing `text` whose "取消编辑" runs `cancel`.
EditingBanner* editingBanner(const QString& text, std::function<void()> cancel, QWidget* parent = nullptr);

// A text-only button without a border (like a link), in `style`.
QToolButton* makeBorderlessButton(const QString& text, TextStyle style, QWidget* parent = nullptr);

// The trash symbol in the secondary colour.
QIcon deleteIcon();
// A borderless button showing deleteIcon(); it asks for no confirmation.
QToolButton* makeDeleteButton(QWidget* parent = nullptr);

// Window placement. A window is kept inside the available area of its screen (the
// screen less the panels), frame and title bar included, and is never made to need
// more than that area: at a large scale on a small screen its content scrolls.

// Makes `content` the whole of `window` (a top-level without a layout) inside a frameless
// scroll area, which scrolls only while the window is smaller than the content's minimum.
// The area itself takes no focus.
void setScrollingContent(QWidget* window, QWidget* content);
// The area of `window`'s screen that its frame may cover.
QRect availableArea(const QWidget* window);
// Fits `window` into that area: its minimum and its size are cut to what the area holds
// inside the window manager's frame; then it is centred (`centre`) or only moved as
// little as brings the whole frame inside.
void fitToScreen(QWidget* window, bool centre);

// Shows a top-level window, minimised or not, and brings it in front (the window
// manager may still keep the focus where it is); a hidden one is first brought inside
// its screen's area.
void bringToFront(QWidget* window);
// The same for a window shown for the first time, centred in its screen's area.
void showCentred(QWidget* window);

}  // namespace tovrin::windows
