#pragma once
// The snippets tab of the settings window: every snippet in stored order, one editor
// above them that adds or edits a snippet, a confirmation switch in each row that is
// stored at once, and a delete button per row.
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QWidget>

#include <optional>
#include <string>

#include "windows/DictionaryScreen.h"

class QCheckBox;
class QLineEdit;
class QMimeData;

namespace tovrin::windows {

// A plain-text field that stays quick with any text. A line longer than `kChunk`
// characters is held as several blocks joined by soft breaks (a mark in their block
// format), and short lines share blocks of about that length, so opening it and typing
// in it lay out a few thousand characters at a time, never a whole megabyte-long line
// nor a million blocks. A soft break is never part of the text: reading it
// back, copying and dragging join the pieces again; Enter and pastes make real line
// breaks; Backspace or Delete at a soft break takes the character beyond it.
class LongTextEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kChunk = 2000;
  explicit LongTextEdit(QWidget* parent = nullptr);

  // Replaces the whole text; not an undoable edit. The cursor goes to the start.
  void setTypedText(const QString& text);
  // Every character as typed (no-break spaces included), line breaks as "\n".
  QString typedText() const;
  // True when the block starting at `block` continues the line of the block before it.
  static bool continuesLine(const QTextBlock& block);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  // Inserts `text` at `cursor`, its long lines cut into soft-joined pieces.
  static void insertTyped(QTextCursor& cursor, const QString& text);
  QString textBetween(int from, int to) const;
};

class SnippetsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SnippetsScreen(app::AppState& state, QWidget* parent = nullptr);
  explicit SnippetsScreen(DictionaryStore& store, QWidget* parent = nullptr);

  // "snip_" and the first 8 hex digits of a new random UUID, upper case.
  static std::string newSnippetID();

  // The editor's and the rows' actions, as their buttons run them.
  void save();
  void beginEdit(const std::string& id);
  void cancelEdit();
  void deleteSnippet(const std::string& id);
  void setRequireConfirm(const std::string& id, bool on);

  const std::optional<std::string>& editingID() const { return editingID_; }
  DictionaryListView* list() const { return frame_.list; }

  UndoBar* undoBar() const { return frame_.undoBar; }

  // What a QLineEdit holds at most (its own default maximum length): a longer paste is
  // cut there, and the field says so. It is the field's capacity, not a rule of the
  // product: a spoken trigger is a short phrase anyway.
  static constexpr int kTriggerFieldCapacity = 32767;

 private:
  void clearEditor();
  void refreshEditor();
  void fitBodyHeight();
  void syncList();

  DictionaryStore& store_;
  std::optional<std::string> editingID_;
  DictionaryTabFrame frame_;
  QLineEdit* trigger_ = nullptr;
  LongTextEdit* body_ = nullptr;
  QCheckBox* requireConfirm_ = nullptr;
  QWidget* triggerLimitNote_ = nullptr;
};

}  // namespace tovrin::windows
