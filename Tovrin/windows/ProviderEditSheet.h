#pragma once
// The sheet that adds or edits one OpenAI-compatible language-model service: name,
// base URL, model and API key, a preset template for a new one, the service's model
// list and a connection test. Nothing is stored before "保存"; the key then goes to the
// key store first and the configuration is stored only when that worked.
//
// The key is never shown: the field starts empty, and for a stored service the key
// store is asked only whether a key exists (the value is dropped). An empty field
// keeps the stored key, and the model list and the test then use the stored key.
//
// A test result and a fetched model list hold only for the address, kind and key they
// were made with (a test also for its model): a change of any of them drops them, and a
// reply that arrives after such a change is not shown. An address that cannot be stored
// is named under its field, and the buttons that need one are disabled, saying why.
//
// Replies that arrive after the sheet closed are dropped; the coordinator's side of
// a connection test (clearing the provider-health warning) still happens.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/LLMTypes.h"
#include "core/ProviderConfig.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovrin::app {
class AppState;
}

namespace tovrin::windows {

class BrandButton;

// The sheet's rules without the sheet.
namespace providerform {

// The form's text as typed.
struct Form {
  QString displayName;
  QString baseURL;
  QString model;
  ProviderKind kind = ProviderKind::custom;
  QString account;
};

// A base URL the sheet stores: http or https with a host and a port other than 0, valid
// in strict parsing, without user information (a password would sit in clear in the
// providers file), and readable by the providers file's reader (which would otherwise
// set the whole file aside at the next start).
bool isAcceptableBaseURL(const QString& trimmed);
// What keeps `trimmed` from being stored, in a sentence for the user ("地址无效：…", or
// that the field is empty); empty for an acceptable base URL.
QString baseURLProblem(const QString& trimmed);
// "provider-" and the first eight characters of a new upper-case UUID.
QString newAccount();
// The configuration the form describes, or none when the base URL is not acceptable.
std::optional<LLMProviderConfig> buildConfig(const Form& form, const std::optional<LLMProviderConfig>& existing);
// The label of a template picker row.
QString templateName(ProviderKind kind);
// The one result line of a connection test.
QString reportLine(const ConnectivityReport& report);
// A result line's leading status symbol ("✅", "❌" or "⚠") and the text after it; no
// symbol and the whole line when it has none.
std::pair<QString, QString> splitStatusSymbol(const QString& line);
// A key as it is stored and sent: white space and line breaks around it removed.
QString cleanKey(const QString& typed);
// Whether a key saved with `savedURL` may be sent to `typedURL`: the same scheme, host
// and port (a missing port counts as the scheme's own).
bool sameService(const QString& savedURL, const QString& typedURL);
// The short code of a model-list failure ("invalid_api_key", "HTTP 404", ...).
QString failureCode(const LLMFailure& failure);

inline const QString kInvalidURLPrefix = QStringLiteral("地址无效：");
inline const QString kUserInfoInURL = QStringLiteral("不能包含用户名或密码；API Key 请填在下方");
// Shown when a stored address held a user name or password, which the field leaves out.
inline const QString kUserInfoDropped =
    QStringLiteral("已从地址中去掉用户名和密码（它们不会以明文保存）；API Key 请填在下方。保存后生效，取消则不变。");
inline const QString kNoModelList = QStringLiteral("⚠️ 该服务未提供模型列表，请手动填写模型 ID");
inline const QString kFetchFailedPrefix = QStringLiteral("⚠️ 拉取模型失败：");
inline const QString kRetypeKey = QStringLiteral("更换了服务地址，请重新填写 API Key");

}  // namespace providerform

class ProviderEditSheet : public QDialog {
  Q_OBJECT
 public:
  // Whether the key store holds a key for the sheet's account.
  enum class StoredKey { Unknown, None, Present, StoreUnavailable };

  // `existing` empty: a new service. The sheet is window-modal to `parent`; show it
  // with open(), never exec().
  ProviderEditSheet(app::AppState& state, std::optional<LLMProviderConfig> existing, QWidget* parent = nullptr);
  ~ProviderEditSheet() override;

  const std::optional<LLMProviderConfig>& existing() const { return existing_; }
  providerform::Form form() const;
  const std::vector<std::string>& models() const { return models_; }
  std::optional<QString> testResult() const { return testResult_; }
  bool testing() const { return testing_; }
  bool fetching() const { return fetching_; }
  bool saving() const { return saving_; }
  StoredKey storedKey() const { return storedKey_; }

  // The actions of "拉取模型", "测试连接" and "保存".
  void fetchModels();
  void runTest();
  void save();

 signals:
  // After the configuration was stored (just before the sheet closes).
  void saved(const tovrin::LLMProviderConfig& config);

 public slots:
  // Closes without storing, except while a save waits for the key store: the key may
  // already be written then, and the sheet stays until the save has finished.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // What a test result or a model list was made with. A result belongs to the address,
  // kind and key (and, for a connection test, the model) that it was made with.
  struct Basis {
    QString url;
    ProviderKind kind = ProviderKind::custom;
    QString key;
    std::optional<QString> model;  // none: the result holds for any model
    bool covers(const Basis& now) const;
  };

  void load();
  void applyTemplate(ProviderKind kind);
  void setModels(std::vector<std::string> models, Basis basis);
  void setTestResult(std::optional<QString> text, std::optional<Basis> basis = std::nullopt);
  void setStoredKey(StoredKey state);
  void refreshButtons();
  Basis basis(bool withModel) const;
  // Drops the test result and the model list once the form no longer matches what they
  // were made with.
  void dropStaleResults();
  // Shows what the key field needs (a key store that did not answer, a new host).
  void refreshKeyHint();
  // An edited service whose host changed with the key field left empty while a key may
  // be stored: that key belongs to the old host and is neither sent nor kept.
  bool keyMustBeRetyped() const;
  // Puts the cursor in the key field when it must be retyped (the line under it says why).
  bool stopForRetypedKey();
  // The key for a request: the typed one, else the stored one when there is one.
  QCoro::Task<std::string> keyForRequest(QString account);

  app::AppState& state_;
  const std::optional<LLMProviderConfig> existing_;
  ProviderKind kind_ = ProviderKind::custom;
  QString account_;
  std::vector<std::string> models_;
  std::optional<QString> testResult_;
  Basis resultBasis_;
  Basis modelsBasis_;
  bool testing_ = false;
  bool fetching_ = false;
  bool saving_ = false;
  StoredKey storedKey_ = StoredKey::Unknown;

  QComboBox* templatePicker_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  QLineEdit* baseURLField_ = nullptr;
  QLabel* baseURLProblem_ = nullptr;
  QLabel* baseURLNote_ = nullptr;
  QLineEdit* modelField_ = nullptr;
  QComboBox* modelPicker_ = nullptr;
  BrandButton* fetchButton_ = nullptr;
  QLineEdit* keyField_ = nullptr;
  QLabel* keyStatus_ = nullptr;
  QWidget* resultRow_ = nullptr;
  QLabel* resultIcon_ = nullptr;
  QLabel* resultText_ = nullptr;
  BrandButton* testButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  BrandButton* saveButton_ = nullptr;
};

}  // namespace tovrin::windows
