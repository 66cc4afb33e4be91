#pragma once
// The hot-word tab of the settings window: every dictionary entry in stored order, one
// editor above them that adds or edits an entry, and a delete button per row. Every
// change is written through to "dictionary.json" by the store at once.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"

class QLineEdit;
class QVBoxLayout;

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

// The frame both dictionary tabs share: that warning, an editor section holding the
// editing banner, the tab's own fields and a prominent save button, and a list section.
struct DictionaryTabFrame {
  FormSection* editorSection = nullptr;
  QWidget* editor = nullptr;  // the fields' parent
  EditingBanner* banner = nullptr;
  BrandButton* saveButton = nullptr;
  FormSection* listSection = nullptr;
  QVBoxLayout* column = nullptr;

  // Fills `tab`; `cancel` is the banner's action.
  static DictionaryTabFrame build(QWidget* tab, const DictionaryStore& store, const QString& footer,
                                  std::function<void()> cancel);
  // Places a field above the save button.
  void addField(QWidget* field);
  // Adding (`addHeader`, `addLabel`) or editing (banner with `liveText`, `editHeader`).
  void showMode(bool editing, const QString& liveText, const QString& addHeader, const QString& editHeader,
                const QString& addLabel);
  // Empties the list and heads it "<countPrefix><count> 条"; with no items it shows
  // `emptyText` (an EmptyRow named `emptyName`) and returns false.
  bool startList(const QString& countPrefix, std::size_t count, const QString& emptyText, const QString& emptyName);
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
  void deleteEntry(const Uuid& id);

  const std::optional<Uuid>& editingID() const { return editingID_; }

 private:
  void clearEditor();
  void refreshEditor();
  void rebuildList();

  DictionaryStore& store_;
  std::optional<Uuid> editingID_;
  DictionaryTabFrame frame_;
  QLineEdit* canonical_ = nullptr;
  QLineEdit* aliases_ = nullptr;
};

}  // namespace tovrin::windows
