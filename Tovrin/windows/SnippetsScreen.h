#pragma once
// The snippets tab of the settings window: every snippet in stored order, one editor
// above them that adds or edits a snippet, a confirmation switch in each row that is
// stored at once, and a delete button per row.
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "windows/DictionaryScreen.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace tovrin::windows {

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

  // The longest trigger the field takes; a longer paste is cut there, and the field says so.
  static constexpr int kTriggerLimit = 32767;

 private:
  void clearEditor();
  void refreshEditor();
  void fitBodyHeight();
  void syncList();

  DictionaryStore& store_;
  std::optional<std::string> editingID_;
  DictionaryTabFrame frame_;
  QLineEdit* trigger_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QCheckBox* requireConfirm_ = nullptr;
  QWidget* triggerLimitNote_ = nullptr;
};

}  // namespace tovrin::windows
