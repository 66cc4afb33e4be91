#pragma once
// The small building blocks that give every settings screen, the history window and
// onboarding one look: the brand button (filled or quiet), the coloured tag, the icon
// tile, the empty-list line, a grouped-form section, an eliding label, the text
// styles and the tinted symbols.
//
// Sizes are logical pixels; text styles and the secondary colours are those of
// EditorPieces.h. Colours come from desktop::brand; the accent is the palette's
// Highlight, read when painting so it follows the theme.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "windows/EditorPieces.h"

class QVBoxLayout;
class QScrollArea;

namespace tovrin::windows {

// The colour of success and failure symbols.
QColor successGreen();
QColor failureRed();

// ---- Symbols
//
// Symbols are named by what they show ("cpu", "trash", "pencil", ...); each maps to a
// symbolic icon of the freedesktop icon theme (through symbolIcon of EditorPieces.h),
// or to one of our own drawings where the theme has no fitting one.
namespace icons {
// The freedesktop (or ":/tovrin/icons/...") name a symbol is drawn from; empty when unknown.
QString sourceName(const QString& symbol);
// The icon in the window text colour, null when neither the theme nor our resources have it.
QIcon symbol(const QString& symbol);
// The symbol at `size` (logical pixels, square) painted in `tint`, for a screen of
// `devicePixelRatio` (a widget's devicePixelRatioF()): whole and sharp at any scale;
// transparent when missing.
QPixmap tinted(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio = 1.0);
}  // namespace icons

// ---- Components

// An action button: callout semibold, 14/6 px insets, on a rounded rectangle (radius
// 8). Prominent: white on the accent; quiet: teal on mint. Drawn at 40 % opacity while
// disabled (pressed or not), 75 % while pressed, else opaque.
class BrandButton : public QPushButton {
  Q_OBJECT
 public:
  explicit BrandButton(const QString& text, bool prominent, QWidget* parent = nullptr);

  bool prominent() const { return prominent_; }
  // The opacity the button is drawn with in its current state.
  qreal paintOpacity() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool prominent_;
};

// A small status tag: caption2 medium text in `color` on a capsule of `color` at 15 %.
class TagLabel : public QLabel {
  Q_OBJECT
 public:
  TagLabel(const QString& text, const QColor& color, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// A 30 x 30 tile at the start of a list row: mint rounded square (radius 7) with the
// symbol centred at 15 px, in `tint`.
class RowIcon : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 30;
  RowIcon(const QString& symbol, const QColor& tint, QWidget* parent = nullptr);

  const QString& symbolName() const { return symbol_; }
  QColor tint() const { return tint_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  QColor tint_;
};

// The single line of an empty list: callout text in the tertiary colour, 4 px above
// and below, across the row.
class EmptyRow : public QLabel {
  Q_OBJECT
 public:
  explicit EmptyRow(const QString& text, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent*) override;

 private:
  void applyColour();
};

// A one-line label that cuts its text with "…" to the width it is given; the full
// text stays readable in `fullText()` and as the tooltip when it is cut.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  bool isElided() const { return text() != full_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void updateShown();
  QString full_;
};

// One section of a grouped form: an optional header above a rounded panel of rows
// divided by thin lines, and an optional footer caption below.
class FormSection : public QWidget {
  Q_OBJECT
 public:
  explicit FormSection(const QString& header = QString(), const QString& footer = QString(),
                       QWidget* parent = nullptr);

  // Appends a row (the section takes it over).
  void addRow(QWidget* row);
  // Appends a row made of a layout.
  QWidget* addRow(QLayout* layout);
  // Removes and deletes every row.
  void clearRows();
  int rowCount() const { return rows_.size(); }
  QWidget* row(int i) const { return rows_.value(i); }

  void setFooter(const QString& footer);
  QLabel* headerLabel() const { return header_; }
  QLabel* footerLabel() const { return footer_; }

 private:
  class Panel;
  QLabel* header_ = nullptr;
  QLabel* footer_ = nullptr;
  QWidget* panel_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QList<QWidget*> rows_;
};

// A scrolling column for FormSections with the grouped form's margins. Add sections
// with `addSection`; the column ends with a stretch. The scroll area takes no focus.
class FormPage : public QWidget {
  Q_OBJECT
 public:
  explicit FormPage(QWidget* parent = nullptr);
  // A page filling the whole of `screen` (which must have no layout yet).
  static FormPage* fill(QWidget* screen);
  // Adds `w` (a FormSection or a notice) below the ones already there.
  void addSection(QWidget* w);
  QVBoxLayout* column() const { return column_; }
  QScrollArea* scrollArea() const { return scroll_; }

 private:
  QScrollArea* scroll_;
  QVBoxLayout* column_;
};

// A row of the usual list shape: icon tile, a title line (title and optional tag 6 px
// after it) above a caption line, flexible space, and optional trailing widgets. Title
// and caption are cut with "…" when the row is too narrow for them.
struct ListRowParts {
  QWidget* row = nullptr;
  ElidedLabel* title = nullptr;
  ElidedLabel* caption = nullptr;
  QWidget* titleLine = nullptr;
};
ListRowParts makeListRow(RowIcon* icon, const QString& title, TagLabel* tag, const QString& caption,
                         const QList<QWidget*>& trailing = {});

// A plain warning line (a warning symbol and a wrapped callout text) for notices such
// as a settings file that had to be set aside.
class Notice : public QWidget {
 public:
  explicit Notice(const QString& text, QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);

 private:
  QLabel* label_;
};
Notice* makeNotice(const QString& text, QWidget* parent = nullptr);

}  // namespace tovrin::windows
