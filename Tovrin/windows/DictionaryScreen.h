#pragma once
// The hot-word tab of the settings window: every dictionary entry in stored order, one
// editor above them that adds or edits an entry, and a delete button per row. Every
// change is written through to "dictionary.json" by the store at once.
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"

class QLineEdit;

namespace tovrin {
class DictionaryStore;
namespace app {
class AppState;
}
}  // namespace tovrin

namespace tovrin::windows {

class BrandButton;
class EditingBanner;
class FormSection;

// The warning both dictionary tabs show when the store found "dictionary.json"
// undecodable and set it aside: names the kept file. Null when nothing was set aside.
QWidget* makeDictionaryFileNotice(const DictionaryStore& store, QWidget* parent = nullptr);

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
  void deleteEntry(const Uuid& id);

  const std::optional<Uuid>& editingID() const { return editingID_; }

 protected:
  // The editor belongs to one visit of the tab: leaving it drops an unsaved edit.
  void hideEvent(QHideEvent* event) override;

 private:
  void clearEditor();
  void refreshEditor();
  void rebuildList();

  DictionaryStore& store_;
  std::optional<Uuid> editingID_;
  FormSection* editorSection_ = nullptr;
  FormSection* listSection_ = nullptr;
  EditingBanner* banner_ = nullptr;
  QLineEdit* canonical_ = nullptr;
  QLineEdit* aliases_ = nullptr;
  BrandButton* saveButton_ = nullptr;
};

}  // namespace tovrin::windows
