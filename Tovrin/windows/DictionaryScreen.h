#pragma once
// The hot-word tab of the settings window: every dictionary entry in stored order, one
// editor above them that adds or edits an entry, and a delete button per row. Every
// change is written through to "dictionary.json" by the store at once.
//
// The list is a model and a view that draws only the rows in sight, so thousands of
// words cost no more to show or change than a few: a change of the store becomes the
// one inserted, removed or changed row it is, never a rebuilt list.
#include <QAbstractListModel>
#include <QAccessible>
#include <QHash>
#include <QFrame>
#include <QListView>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;
class QShortcut;
class QTimer;
class QToolButton;

namespace tovrin {
class DictionaryStore;
namespace app {
class AppState;
}
}  // namespace tovrin

namespace tovrin::windows {

class BrandButton;
class DictionaryListView;
class DictionaryRowDelegate;
class EditingBanner;
class ElidedLabel;
class FormSection;
class UndoBar;

// The start of a stored text for a row, a tooltip or a spoken name (text::lead): a
// megabyte-long text costs what a short one does.
QString leadOf(const std::string& utf8, int maxChars, bool oneLine = false);

// One row of a dictionary tab's list, as the list draws it. The texts are short
// excerpts already; the list cuts them further to the row's width.
struct DictionaryListRow {
  QString key;          // the entry's or snippet's id
  QString title;        // "Tovrin", "「我的地址」"
  QString caption;      // the aliases line or the snippet's body; empty for none
  int captionLines = 1;  // wrapped lines of the caption shown at most
  QString tag;          // "自动学习", or empty
  QString checkText;    // the row's own switch ("插入前确认"), empty for none
  QString checkTip;
  bool checked = false;
  QString captionTip;   // the caption's tooltip; empty: the caption itself when cut
  QString spoken;       // what a screen reader says for the row: short, on one line

  // The row's height as last measured, and at which width and look: a change of the
  // list measures only the rows that changed, not every caption again. Never compared.
  struct Measured {
    int width = -1;
    int look = -1;
    int height = 0;
    bool operator==(const Measured&) const { return true; }
  };
  mutable Measured measured;

  bool operator==(const DictionaryListRow&) const = default;
};

// The rows of a dictionary tab. `sync` turns a new list of rows into the removals,
// insertions and single-row changes that lead to it (matched by key), so the view keeps
// every row that did not change; only a reordering falls back to a reset.
class DictionaryListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int KeyRole = Qt::UserRole + 1;
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  void sync(std::vector<DictionaryListRow> rows);
  const DictionaryListRow& at(int row) const { return rows_[std::size_t(row)]; }
  int rowOf(const QString& key) const;

 private:
  std::vector<DictionaryListRow> rows_;
};

// The warning both dictionary tabs show when the store found "dictionary.json"
// undecodable and set it aside: names the kept file. Null when nothing was set aside.
QWidget* makeDictionaryFileNotice(const DictionaryStore& store, QWidget* parent = nullptr);

// The frame both dictionary tabs share: that warning, an editor section holding the
// editing banner, the tab's own fields and a prominent save button, and a list section.
struct DictionaryTabFrame {
  FormSection* editorSection = nullptr;
  QWidget* editor = nullptr;  // the fields' parent
  EditingBanner* banner = nullptr;
  BrandButton* saveButton = nullptr;
  FormSection* listSection = nullptr;
  QVBoxLayout* column = nullptr;
  QLabel* emptyRow = nullptr;
  DictionaryListView* list = nullptr;
  UndoBar* undoBar = nullptr;
  QShortcut* escape = nullptr;

  // Fills `tab`; `cancel` is the banner's action.
  // `list` is the tab's own view over `model`; the list section shows it, or the
  // empty line (`emptyText`, named `emptyName`) while the model has no rows.
  static DictionaryTabFrame build(QWidget* tab, const DictionaryStore& store, const QString& footer,
                                  std::function<void()> cancel, DictionaryListView* list, const QString& emptyText,
                                  const QString& emptyName);
  // Places a field above the save button.
  void addField(QWidget* field);
  // Adding (`addHeader`, `addLabel`) or editing (banner with `liveText`, `editHeader`).
  void showMode(bool editing, const QString& liveText, const QString& addHeader, const QString& editHeader,
                const QString& addLabel);
  // Heads the list "<countPrefix><count> 条" and shows the empty line or the list.
  void showCount(const QString& countPrefix, std::size_t count);
};

// The list of a dictionary tab: one drawn row per model row (icon tile, title, caption,
// optional tag or switch, 编辑 and a delete button), as tall as all its rows so the tab's
// page scrolls it along with the editor. It paints only the rows in sight.
class DictionaryListView : public QListView {
  Q_OBJECT
 public:
  enum class Part { none, title, caption, tag, check, edit, remove };
  // `symbol` is the rows' icon.
  explicit DictionaryListView(const QString& symbol, QWidget* parent = nullptr);

  DictionaryListModel* listModel() const { return model_; }
  // The words a screen reader and a tooltip give for the list's keys.
  void setKeysHelp(const QString& help);
  // Makes the row for `key` current and marks it for a moment; when it is out of the
  // page's sight the page scrolls to it and the list takes the focus, so the mark and
  // the keys are where the eyes are. False when there is no such row.
  bool reveal(const QString& key);
  // True when `row` lies inside the part of the page on screen.
  bool rowInSight(int row) const;
  // Scrolls the page so `row` shows.
  void scrollToRow(int row);
  // The row marked for a moment after an add or an undo; empty when none.
  const QString& flashedKey() const { return flashKey_; }
  // Called before the row for `key` is deleted: when it is the current row, the row that
  // takes its place becomes current (Qt would take the one above), so repeated deletes
  // walk down the list as the eye does.
  void aboutToRemove(const QString& key);
  // Runs a row's action as its button or key would.
  void trigger(int row, Part part);
  // The accessible item of `row` (made on first use, kept while its row lives).
  QAccessibleInterface* rowAccessible(int row) const;
  // Where `part` of `row` is drawn, in the viewport's coordinates; empty when it has none.
  QRect partRect(int row, Part part) const;
  Part partAt(const QPoint& viewportPos, int* row = nullptr) const;
  // The caption lines `row` shows at the current width (the last cut with "…" when more is left).
  QStringList shownCaption(int row) const;
  // How many rows have been drawn since the last call (measuring and tests).
  int takePaintedRows();
  // How many rows have been measured (their caption laid out) since the last call.
  int takeMeasuredRows();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void editRequested(const QString& key);
  void removeRequested(const QString& key);
  void checkToggled(const QString& key, bool on);
  // Ctrl+Z in the list.
  void undoRequested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void updateGeometries() override;
  void resizeEvent(QResizeEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class DictionaryRowDelegate;
  void setHover(int row, Part part);
  int totalHeight(int width) const;
  void fitHeight();
  void updateRow(int row);
  void dropAccessibleRows(int first, int last);
  void announceRow(int row, QAccessible::Event what);

  DictionaryListModel* model_;
  QString symbol_;
  DictionaryRowDelegate* delegate_;
  int pressedRow_ = -1;
  QString pressedKey_;
  Part pressedPart_ = Part::none;
  int hoverRow_ = -1;
  Part hoverPart_ = Part::none;
  int paintedRows_ = 0;
  int measuredRows_ = 0;
  int refillRow_ = -1;
  int fittedWidth_ = -1;
  QString flashKey_;
  QTimer* flashTimer_ = nullptr;
  mutable QHash<QString, QAccessible::Id> accessibleRows_;
};

// "已删除「…」 撤销": shown over the bottom of a dictionary tab after a delete, for a
// while. 撤销 (or Ctrl+Z in the list) puts the newest deletion back; several deletions
// in a row are undone newest first.
class UndoBar : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kShownMs = 10000;
  explicit UndoBar(QWidget* tab);

  // Offers to undo the deletion of `what` by running `restore`.
  void offer(const QString& what, std::function<void()> restore);
  // Undoes the newest deletion; false when there is none.
  bool undo();
  int pending() const { return int(restores_.size()); }
  QString text() const;
  // Drops every offer and hides.
  void dismiss();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  void showNewest();
  struct Offer {
    QString what;
    std::function<void()> restore;
  };
  std::vector<Offer> restores_;
  ElidedLabel* label_;
  QToolButton* button_;
  QTimer* timer_;
};

class DictionaryScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DictionaryScreen(app::AppState& state, QWidget* parent = nullptr);
  explicit DictionaryScreen(DictionaryStore& store, QWidget* parent = nullptr);

  // The alias text split at ASCII and full-width commas, each piece trimmed of spaces
  // and tabs (not line breaks), empty pieces dropped; order and duplicates kept.
  static std::vector<std::string> parseAliases(const QString& text);

  // The editor's actions, as its buttons run them.
  void save();
  void beginEdit(const Uuid& id);
  void cancelEdit();
  // Deletes at once; the tab offers to undo it.
  void deleteEntry(const Uuid& id);

  const std::optional<Uuid>& editingID() const { return editingID_; }
  DictionaryListView* list() const { return frame_.list; }
  UndoBar* undoBar() const { return frame_.undoBar; }

 private:
  void clearEditor();
  void refreshEditor();
  void syncList();

  DictionaryStore& store_;
  std::optional<Uuid> editingID_;
  DictionaryTabFrame frame_;
  QLineEdit* canonical_ = nullptr;
  QLineEdit* aliases_ = nullptr;
};

}  // namespace tovrin::windows
