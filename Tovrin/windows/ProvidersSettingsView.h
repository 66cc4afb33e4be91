#pragma once
// The "模型" tab: how speech recognition is set up (read-only) and the list of
// language-model services with their default, edit and delete actions. It keeps no
// copy of the list: every change of the provider store or the settings redraws it.
#include <QPointer>
#include <QWidget>

#include "windows/ProviderEditSheet.h"

namespace tovrin::app {
class AppState;
}

namespace tovrin::windows {

class FormSection;

class ProvidersSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit ProvidersSettingsView(app::AppState& state, QWidget* parent = nullptr);

  // The sheet open now (for an edit or an add), if any.
  ProviderEditSheet* openSheet() const { return sheet_; }
  // Opens the sheet for the entry at `index` of the list, or for a new entry (-1).
  void openEditor(int index);

 private:
  void rebuild();

  app::AppState& state_;
  FormSection* asr_;
  FormSection* llm_;
  QWidget* notice_ = nullptr;
  QPointer<ProviderEditSheet> sheet_;
};

}  // namespace tovrin::windows
