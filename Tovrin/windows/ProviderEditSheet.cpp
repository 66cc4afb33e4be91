#include "windows/ProviderEditSheet.h"

#include <QComboBox>
#include <QFrame>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "async/Async.h"
#include "clients/URLSessionLLMClient.h"
#include "core/Uuid.h"
#include "desktop/BrandPalette.h"
#include "stores/Keychain.h"
#include "desktop/UiFonts.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

Q_LOGGING_CATEGORY(lcProviderSheet, "com.tovrin.app.settings")

namespace tovrin::windows {

namespace brand = desktop::brand;

// ---- The form's rules

namespace providerform {

namespace {

// A Chinese input method types "：", "／" or "。" where the address needs ":", "/" or
// ".": the message names the character to retype.
QString fullWidthProblem(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u != 0x3002 && (u < 0xFF01 || u > 0xFF5E)) continue;
    const QChar ascii = u == 0x3002 ? QChar(u'.') : QChar(char16_t(u - 0xFF01 + 0x21));
    const QString what = ascii == QLatin1Char(':')   ? QStringLiteral("冒号")
                         : ascii == QLatin1Char('/') ? QStringLiteral("斜杠")
                         : ascii == QLatin1Char('.') ? QStringLiteral("句点")
                                                     : QStringLiteral("“%1”").arg(c);
    return QStringLiteral("%1要用英文半角“%2”").arg(what, ascii);
  }
  return {};
}

}  // namespace

QString baseURLProblem(const QString& trimmed) {
  if (trimmed.isEmpty()) return QStringLiteral("请填写 Base URL");
  for (const QChar c : trimmed)
    if (c.isSpace() || c.category() == QChar::Other_Control)
      return kInvalidURLPrefix + QStringLiteral("不能包含空格或换行");
  if (const QString fullWidth = fullWidthProblem(trimmed); !fullWidth.isEmpty()) return kInvalidURLPrefix + fullWidth;
  // Any other beginning, a missing scheme included ("localhost:8080/v1" reads as the
  // scheme "localhost", "127.0.0.1:8080/v1" as no URL at all), gets the one message.
  if (!trimmed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
      !trimmed.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
    return kInvalidURLPrefix + QStringLiteral("只支持 http:// 或 https:// 开头的地址");
  if (hasUserInfo(trimmed.toStdString())) return kInvalidURLPrefix + kUserInfoInURL;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || !isReadableURL(trimmed.toStdString())) return kInvalidURLPrefix + QStringLiteral("格式不正确");
  if (url.host().isEmpty()) return kInvalidURLPrefix + QStringLiteral("缺少主机名");
  if (url.port() == 0) return kInvalidURLPrefix + QStringLiteral("端口不能是 0");
  return {};
}

bool isAcceptableBaseURL(const QString& trimmed) { return baseURLProblem(trimmed).isEmpty(); }

QString newAccount() {
  return QStringLiteral("provider-") + QString::fromStdString(Uuid::random().toString()).left(8).toUpper();
}

std::optional<LLMProviderConfig> buildConfig(const Form& form, const std::optional<LLMProviderConfig>& existing) {
  const QString url = trimSpacesAndTabs(form.baseURL);
  if (!isAcceptableBaseURL(url)) return std::nullopt;
  LLMProviderConfig c;
  c.id = existing ? existing->id : Uuid::random();
  c.displayName = (form.displayName.isEmpty() ? form.baseURL : form.displayName).toStdString();
  c.baseURL = url.toStdString();
  c.keychainAccount = (form.account.isEmpty() ? newAccount() : form.account).toStdString();
  c.model = form.model.toStdString();
  c.extraHeaders = existing ? existing->extraHeaders : ProviderPresets::templateFor(form.kind).extraHeaders;
  c.providerKind = form.kind;
  c.modelListPath = "/models";
  return c;
}

QString templateName(ProviderKind kind) {
  for (const auto& t : ProviderPresets::templates())
    if (t.kind == kind) return QString::fromStdString(t.displayName);
  return QString::fromUtf8(ProviderKinds::rawValue(kind).data(), qsizetype(ProviderKinds::rawValue(kind).size()));
}

QString reportLine(const ConnectivityReport& r) {
  const QString code = r.errorCode ? QString::fromStdString(*r.errorCode) : QStringLiteral("unknown");
  if (r.keyValid && r.modelCallable)
    return QStringLiteral("✅ 连接正常，模型可调用（%1ms）").arg(r.latencyMS.value_or(0));
  if (r.errorCode && *r.errorCode == "timeout")
    return QStringLiteral("❌ 连接超时：网络或端点不可达，请检查 Base URL 与网络");
  if (!r.keyValid) return QStringLiteral("❌ Key 或端点无效：") + code;
  QString line = QStringLiteral("❌ 模型不可调用：") + code;
  if (r.requestID) line += QStringLiteral("（%1）").arg(QString::fromStdString(*r.requestID));
  return line;
}

QString cleanKey(const QString& typed) { return typed.trimmed(); }

std::pair<QString, QString> splitStatusSymbol(const QString& line) {
  // "⚠️" is the warning sign and a variation selector: both go, the sign alone is named.
  for (const QString& symbol : {QStringLiteral("✅"), QStringLiteral("❌"), QStringLiteral("⚠️"), QStringLiteral("⚠")})
    if (line.startsWith(symbol)) return {symbol.left(1), line.mid(symbol.size()).trimmed()};
  return {QString(), line};
}

bool sameService(const QString& savedURL, const QString& typedURL) {
  const QUrl saved(trimSpacesAndTabs(savedURL)), typed(trimSpacesAndTabs(typedURL));
  if (!saved.isValid() || !typed.isValid() || saved.host().isEmpty()) return false;
  const auto defaultPort = [](const QUrl& u) { return u.scheme().toLower() == QLatin1String("https") ? 443 : 80; };
  return saved.scheme().compare(typed.scheme(), Qt::CaseInsensitive) == 0 &&
         saved.host().compare(typed.host(), Qt::CaseInsensitive) == 0 &&
         saved.port(defaultPort(saved)) == typed.port(defaultPort(typed));
}

QString failureCode(const LLMFailure& failure) {
  if (const auto* other = std::get_if<OtherLLMError>(&failure)) return QString::fromStdString(other->description);
  const auto& error = std::get<LLMError>(failure);
  if (const auto* http = error.as<LLMError::Http>(); http && !http->code)
    return QStringLiteral("HTTP %1").arg(http->status);
  const auto report = clients::URLSessionLLMClient::report(error);
  return report.errorCode ? QString::fromStdString(*report.errorCode) : QStringLiteral("unknown");
}

}  // namespace providerform

// ---- The sheet

namespace {

constexpr const char* kFetchLabel = "拉取模型";
constexpr const char* kFetchBusyLabel = "拉取中…";
constexpr const char* kTestLabel = "测试连接";
constexpr const char* kTestBusyLabel = "测试中…";

QLineEdit* makeField(const QString& name, const QString& prompt, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setObjectName(name);
  f->setPlaceholderText(prompt);
  f->setFont(textFont(TextStyle::Body));
  settingsFieldStyle(f);
  return f;
}

QString keyPrompt(ProviderEditSheet::StoredKey stored) {
  if (stored == ProviderEditSheet::StoredKey::Present) return QStringLiteral("API Key（已保存；留空则保持不变）");
  return QStringLiteral("API Key（sk-…）");
}

}  // namespace

ProviderEditSheet::ProviderEditSheet(app::AppState& state, std::optional<LLMProviderConfig> existing, QWidget* parent)
    : QDialog(parent), state_(state), existing_(std::move(existing)) {
  setObjectName(QStringLiteral("providerEditSheet"));
  setWindowTitle(existing_ ? QStringLiteral("编辑 Provider") : QStringLiteral("添加 Provider"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(500);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 4);
  header->setSpacing(10);
  header->addWidget(new RowIcon(existing_ ? QStringLiteral("pencil") : QStringLiteral("plus"), brand::teal(), this));
  auto* title = new QLabel(existing_ ? QStringLiteral("编辑 Provider") : QStringLiteral("添加 Provider"), this);
  title->setObjectName(QStringLiteral("sheetTitle"));
  title->setFont(textFont(TextStyle::Title3, QFont::DemiBold));
  header->addWidget(title);
  header->addStretch(1);
  outer->addLayout(header);

  // Form.
  auto* formBox = new QVBoxLayout;
  formBox->setContentsMargins(20, 12, 20, 16);
  formBox->setSpacing(14);
  if (!existing_) {
    auto* templates = new FormSection(QString(), QString(), this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("预置模板"));
    label->setFont(textFont(TextStyle::Body));
    row->addWidget(label);
    row->addStretch(1);
    templatePicker_ = new QComboBox;
    templatePicker_->setObjectName(QStringLiteral("templatePicker"));
    guardPickerWheel(templatePicker_);
    for (ProviderKind kind : ProviderKinds::allCases())
      templatePicker_->addItem(providerform::templateName(kind), int(kind));
    row->addWidget(templatePicker_);
    templates->addRow(row);
    formBox->addWidget(templates);
  }

  auto* connection = new FormSection(QStringLiteral("连接"), QString(), this);
  nameField_ = makeField(QStringLiteral("nameField"), QStringLiteral("名称"), this);
  connection->addRow(nameField_);
  baseURLField_ = makeField(QStringLiteral("baseURLField"), QStringLiteral("Base URL"), this);
  QFont mono = desktop::withSimplifiedChineseFallback(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  mono.setPixelSize(textFont(TextStyle::Body).pixelSize());
  baseURLField_->setFont(mono);
  // What is wrong with the address sits right under it.
  auto* urlRow = new QVBoxLayout;
  urlRow->setSpacing(4);
  urlRow->addWidget(baseURLField_);
  baseURLProblem_ = new QLabel(this);
  baseURLProblem_->setObjectName(QStringLiteral("baseURLProblem"));
  baseURLProblem_->setFont(textFont(TextStyle::Caption));
  baseURLProblem_->setWordWrap(true);
  baseURLProblem_->setTextFormat(Qt::PlainText);
  setTextColor(baseURLProblem_, failureRed());
  baseURLProblem_->hide();
  urlRow->addWidget(baseURLProblem_);
  baseURLNote_ = new QLabel(this);
  baseURLNote_->setObjectName(QStringLiteral("baseURLNote"));
  baseURLNote_->setFont(textFont(TextStyle::Caption));
  baseURLNote_->setWordWrap(true);
  baseURLNote_->setTextFormat(Qt::PlainText);
  setTextColor(baseURLNote_, brand::rust());
  baseURLNote_->hide();
  urlRow->addWidget(baseURLNote_);
  connection->addRow(urlRow);
  auto* modelRow = new QHBoxLayout;
  modelRow->setSpacing(8);
  modelField_ = makeField(QStringLiteral("modelField"), QStringLiteral("模型 ID"), this);
  modelRow->addWidget(modelField_, 1);
  modelPicker_ = new QComboBox(this);
  modelPicker_->setObjectName(QStringLiteral("modelPicker"));
  guardPickerWheel(modelPicker_);
  modelPicker_->setFixedWidth(160);
  modelPicker_->hide();
  modelRow->addWidget(modelPicker_);
  fetchButton_ = new BrandButton(QString::fromUtf8(kFetchLabel), false, this);
  fetchButton_->setObjectName(QStringLiteral("fetchModelsButton"));
  modelRow->addWidget(fetchButton_);
  connection->addRow(modelRow);
  keyField_ = makeField(QStringLiteral("apiKeyField"), keyPrompt(StoredKey::Unknown), this);
  keyField_->setEchoMode(QLineEdit::Password);
  keyField_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  connection->addRow(keyField_);
  keyStatus_ = new QLabel(this);
  keyStatus_->setObjectName(QStringLiteral("keyStatus"));
  keyStatus_->setFont(textFont(TextStyle::Caption));
  keyStatus_->setWordWrap(true);
  keyStatus_->hide();
  connection->layout()->addWidget(keyStatus_);
  formBox->addWidget(connection);

  resultRow_ = new QWidget(this);
  resultRow_->setObjectName(QStringLiteral("resultRow"));
  auto* result = new QHBoxLayout(resultRow_);
  result->setContentsMargins(10, 4, 10, 4);
  result->setSpacing(6);
  resultIcon_ = new QLabel(resultRow_);
  resultText_ = new QLabel(resultRow_);
  resultText_->setObjectName(QStringLiteral("resultText"));
  resultText_->setFont(textFont(TextStyle::Callout));
  resultText_->setWordWrap(true);
  resultText_->setTextFormat(Qt::PlainText);
  resultText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result->addWidget(resultIcon_, 0, Qt::AlignTop);
  result->addWidget(resultText_, 1);
  resultRow_->hide();
  formBox->addWidget(resultRow_);
  outer->addLayout(formBox);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  outer->addWidget(divider);

  // Footer.
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 14, 20, 14);
  testButton_ = new BrandButton(QString::fromUtf8(kTestLabel), false, this);
  testButton_->setObjectName(QStringLiteral("testButton"));
  footer->addWidget(testButton_);
  footer->addStretch(1);
  cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAutoDefault(false);
  footer->addWidget(cancelButton_);
  saveButton_ = new BrandButton(QStringLiteral("保存"), true, this);
  saveButton_->setObjectName(QStringLiteral("saveButton"));
  saveButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  footer->addWidget(saveButton_);
  outer->addLayout(footer);

  connect(nameField_, &QLineEdit::textChanged, this, &ProviderEditSheet::refreshButtons);
  connect(baseURLField_, &QLineEdit::textChanged, this, &ProviderEditSheet::refreshButtons);
  connect(modelField_, &QLineEdit::textChanged, this, &ProviderEditSheet::refreshButtons);
  connect(baseURLField_, &QLineEdit::textChanged, this, &ProviderEditSheet::refreshKeyHint);
  connect(keyField_, &QLineEdit::textChanged, this, &ProviderEditSheet::refreshKeyHint);
  for (QLineEdit* field : {baseURLField_, keyField_, modelField_})
    connect(field, &QLineEdit::textChanged, this, &ProviderEditSheet::dropStaleResults);
  connect(modelPicker_, &QComboBox::textActivated, modelField_, &QLineEdit::setText);
  // The picker shows the typed model when it is one of the fetched ids.
  connect(modelField_, &QLineEdit::textChanged, this, [this](const QString& model) {
    const QSignalBlocker block(modelPicker_);
    modelPicker_->setCurrentIndex(modelPicker_->findText(model));
  });
  connect(fetchButton_, &QPushButton::clicked, this, &ProviderEditSheet::fetchModels);
  connect(testButton_, &QPushButton::clicked, this, &ProviderEditSheet::runTest);
  connect(saveButton_, &QPushButton::clicked, this, &ProviderEditSheet::save);
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

  load();
  if (templatePicker_) {
    // Only a user's change of row applies a template; re-picking the row shown does not.
    connect(templatePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
      applyTemplate(ProviderKind(templatePicker_->itemData(index).toInt()));
    });
  }
  refreshButtons();
  adjustSize();
  // The first field, not the template picker: a wheel turned over a focused picker would
  // still change it.
  nameField_->setFocus();
}

ProviderEditSheet::~ProviderEditSheet() = default;

providerform::Form ProviderEditSheet::form() const {
  return {nameField_->text(), baseURLField_->text(), modelField_->text(), kind_, account_};
}

void ProviderEditSheet::load() {
  if (!existing_) {
    // A new service starts from the DashScope (China) template, and the picker shows
    // that template, so what is stored matches what the fields hold.
    kind_ = ProviderKind::dashscopeCN;
    const QSignalBlocker block(templatePicker_);
    templatePicker_->setCurrentIndex(templatePicker_->findData(int(kind_)));
    applyTemplate(kind_);
    account_ = providerform::newAccount();
    setStoredKey(StoredKey::None);
    return;
  }
  // An address stored with a user name or password (by hand, or by an older version) is
  // shown without them, and saving stores it so; the password is never put on screen.
  const bool credentials = hasUserInfo(existing_->baseURL);
  const bool namedByAddress = existing_->displayName == existing_->baseURL;
  nameField_->setText(QString::fromStdString(namedByAddress ? withoutUserInfo(existing_->displayName)
                                                            : existing_->displayName));
  baseURLField_->setText(QString::fromStdString(withoutUserInfo(existing_->baseURL)));
  if (credentials) {
    baseURLNote_->setText(providerform::kUserInfoDropped);
    baseURLNote_->show();
  }
  modelField_->setText(QString::fromStdString(existing_->model));
  kind_ = existing_->providerKind;
  account_ = QString::fromStdString(existing_->keychainAccount);
  // Only whether a key is stored matters here; the key itself is not kept.
  QPointer<ProviderEditSheet> self(this);
  Keychain* keychain = &state_.keychain();
  const QString account = account_;
  async::launch(this, [self, keychain, account]() -> QCoro::Task<void> {
    StoredKey found = StoredKey::Present;
    try {
      (void)co_await keychain->load(account);
    } catch (const KeychainError& e) {
      found = e.kind() == KeychainError::Kind::NotFound ? StoredKey::None : StoredKey::StoreUnavailable;
    }
    if (self) self->setStoredKey(found);
  });
}

void ProviderEditSheet::applyTemplate(ProviderKind kind) {
  kind_ = kind;
  dropStaleResults();  // even where the template's fields are the ones already there
  for (const auto& t : ProviderPresets::templates()) {
    if (t.kind != kind) continue;
    nameField_->setText(QString::fromStdString(t.displayName));
    baseURLField_->setText(QString::fromStdString(t.baseURL));
    modelField_->setText(t.defaultModel ? QString::fromStdString(*t.defaultModel) : QString());
    return;
  }
}

bool ProviderEditSheet::Basis::covers(const Basis& now) const {
  return url == now.url && kind == now.kind && key == now.key && (!model || model == now.model);
}

ProviderEditSheet::Basis ProviderEditSheet::basis(bool withModel) const {
  Basis b{trimSpacesAndTabs(baseURLField_->text()), kind_, providerform::cleanKey(keyField_->text()), std::nullopt};
  if (withModel) b.model = modelField_->text();
  return b;
}

void ProviderEditSheet::dropStaleResults() {
  const Basis now = basis(true);
  if (testResult_ && !resultBasis_.covers(now)) setTestResult(std::nullopt);
  if (!models_.empty() && !modelsBasis_.covers(now)) setModels({}, Basis{});
}

void ProviderEditSheet::setModels(std::vector<std::string> models, Basis basis) {
  models_ = std::move(models);
  modelsBasis_ = std::move(basis);
  modelPicker_->clear();
  for (const auto& id : models_) modelPicker_->addItem(QString::fromStdString(id));
  const int current = modelPicker_->findText(modelField_->text());
  modelPicker_->setCurrentIndex(current);
  modelPicker_->setVisible(!models_.empty());
}

void ProviderEditSheet::setTestResult(std::optional<QString> text, std::optional<Basis> madeWith) {
  testResult_ = std::move(text);
  resultBasis_ = madeWith ? std::move(*madeWith) : basis(false);
  resultRow_->setVisible(testResult_.has_value());
  if (!testResult_) {
    adjustSize();
    return;
  }
  // The icon carries the line's leading symbol, which the text then leaves out.
  const auto [symbol, rest] = providerform::splitStatusSymbol(*testResult_);
  resultText_->setText(rest);
  const bool ok = symbol == QStringLiteral("✅");
  const bool failed = symbol == QStringLiteral("❌");
  resultIcon_->setPixmap(icons::tinted(ok ? QStringLiteral("checkmark.circle.fill")
                                          : QStringLiteral("exclamationmark.triangle.fill"),
                                       ok ? successGreen() : failed ? failureRed() : brand::rust(), 14,
                                       devicePixelRatioF()));
  adjustSize();
}

void ProviderEditSheet::setStoredKey(StoredKey state) {
  storedKey_ = state;
  refreshKeyHint();
}

bool ProviderEditSheet::keyMustBeRetyped() const {
  return existing_ && storedKey_ != StoredKey::None && providerform::cleanKey(keyField_->text()).isEmpty() &&
         !providerform::sameService(QString::fromStdString(existing_->baseURL), baseURLField_->text());
}

void ProviderEditSheet::refreshKeyHint() {
  const bool moved = existing_ && !providerform::sameService(QString::fromStdString(existing_->baseURL),
                                                             baseURLField_->text());
  // A key saved for another host is not offered for this one.
  keyField_->setPlaceholderText(keyPrompt(moved ? StoredKey::None : storedKey_));
  // While the address cannot be used at all, the line under it is the one to read.
  const bool usableURL = providerform::isAcceptableBaseURL(trimSpacesAndTabs(baseURLField_->text()));
  if (keyMustBeRetyped() && usableURL) {
    keyStatus_->setText(QStringLiteral("⚠️ ") + providerform::kRetypeKey);
    keyStatus_->show();
  } else if (storedKey_ == StoredKey::StoreUnavailable) {
    keyStatus_->setText(QStringLiteral("⚠️ 无法访问系统密钥环，不知道是否已保存 Key。请确认密钥环已解锁。"));
    keyStatus_->show();
  } else {
    keyStatus_->hide();
  }
}

bool ProviderEditSheet::stopForRetypedKey() {
  if (!keyMustBeRetyped()) return false;
  refreshKeyHint();  // the line under the key field says why
  keyField_->setFocus();
  return true;
}

void ProviderEditSheet::refreshButtons() {
  const QString trimmed = trimSpacesAndTabs(baseURLField_->text());
  const QString problem = providerform::baseURLProblem(trimmed);
  // An empty field says what it wants in its placeholder; only typed text is judged.
  baseURLProblem_->setText(problem);
  const bool showProblem = !problem.isEmpty() && !trimmed.isEmpty();
  if (baseURLProblem_->isHidden() == showProblem) {
    baseURLProblem_->setVisible(showProblem);
    adjustSize();  // the sheet grows by the line, and gives the room back
  }
  fetchButton_->setText(QString::fromUtf8(fetching_ ? kFetchBusyLabel : kFetchLabel));
  fetchButton_->setEnabled(!fetching_ && problem.isEmpty());
  fetchButton_->setToolTip(problem);
  testButton_->setText(QString::fromUtf8(testing_ ? kTestBusyLabel : kTestLabel));
  testButton_->setEnabled(!testing_ && problem.isEmpty());
  testButton_->setToolTip(problem);
  cancelButton_->setEnabled(!saving_);
  // Raw text: a model field holding only spaces counts as filled.
  const bool noModel = modelField_->text().isEmpty();
  saveButton_->setEnabled(!saving_ && problem.isEmpty() && !noModel);
  saveButton_->setToolTip(!problem.isEmpty() ? problem
                          : noModel          ? QStringLiteral("请填写模型 ID")
                                             : QStringLiteral("保存（Ctrl+Return）"));
  fetchButton_->updateGeometry();
  testButton_->updateGeometry();
}

QCoro::Task<std::string> ProviderEditSheet::keyForRequest(QString account) {
  const QString typed = providerform::cleanKey(keyField_->text());
  if (!typed.isEmpty() || storedKey_ == StoredKey::None) co_return typed.toStdString();
  if (keyMustBeRetyped()) co_return std::string();  // never the old host's key
  Keychain* keychain = &state_.keychain();  // owned by the coordinator, which outlives every sheet
  try {
    co_return (co_await keychain->load(account)).toStdString();
  } catch (const KeychainError&) {
    co_return std::string();
  }
}

void ProviderEditSheet::fetchModels() {
  const auto config = providerform::buildConfig(form(), existing_);
  if (!config || stopForRetypedKey()) return;
  fetching_ = true;
  refreshButtons();
  QPointer<ProviderEditSheet> self(this);
  clients::LLMProviding* llm = &state_.llm();
  async::launch(this, [self, llm, config = *config, madeWith = basis(false)]() -> QCoro::Task<void> {
    std::string key = co_await self->keyForRequest(QString::fromStdString(config.keychainAccount));
    if (!self) co_return;
    std::vector<std::string> ids;
    std::optional<QString> failure;
    try {
      ids = co_await llm->listModels(config, key);
    } catch (const LLMException& e) {
      failure = providerform::failureCode(e.failure);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;  // the sheet closed meanwhile
    // A list for an address, kind or key no longer in the form is not shown.
    if (madeWith.covers(self->basis(true))) {
      self->setModels(std::move(ids), madeWith);
      if (failure)
        self->setTestResult(providerform::kFetchFailedPrefix + *failure, madeWith);
      else if (self->models_.empty())
        self->setTestResult(providerform::kNoModelList, madeWith);
    }
    self->fetching_ = false;
    self->refreshButtons();
  });
}

void ProviderEditSheet::runTest() {
  const auto config = providerform::buildConfig(form(), existing_);
  if (!config || stopForRetypedKey()) return;
  testing_ = true;
  setTestResult(std::nullopt);
  refreshButtons();
  QPointer<ProviderEditSheet> self(this);
  app::AppState* state = &state_;
  async::launch(this, [self, state, config = *config, madeWith = basis(true)]() -> QCoro::Task<void> {
    std::string key = co_await self->keyForRequest(QString::fromStdString(config.keychainAccount));
    if (!self) co_return;
    // Runs to its end even when the sheet closes: the coordinator's health follows it.
    const ConnectivityReport report = co_await state->testProvider(config, QString::fromStdString(key));
    if (!self) co_return;
    if (madeWith.covers(self->basis(true))) self->setTestResult(providerform::reportLine(report), madeWith);
    self->testing_ = false;
    self->refreshButtons();
  });
}

void ProviderEditSheet::save() {
  if (saving_ || !saveButton_->isEnabled()) return;
  const auto config = providerform::buildConfig(form(), existing_);
  if (!config || stopForRetypedKey()) return;
  const QString key = providerform::cleanKey(keyField_->text());
  auto store = [this](const LLMProviderConfig& c) {
    if (existing_)
      state_.providerStore().updateLLM(c);
    else
      state_.providerStore().addLLM(c, false);
    emit saved(c);
    accept();
  };
  if (key.isEmpty()) {  // the stored key, if any, stays as it is
    store(*config);
    return;
  }
  saving_ = true;
  refreshButtons();
  QPointer<ProviderEditSheet> self(this);
  Keychain* keychain = &state_.keychain();
  async::launch(this, [self, keychain, key, config = *config, store]() -> QCoro::Task<void> {
    std::optional<qint32> failure;
    try {
      co_await keychain->save(key, QString::fromStdString(config.keychainAccount));
    } catch (const KeychainError& e) {
      failure = e.status();
    }
    if (!self) co_return;  // closed while the key store answered: nothing more is stored
    self->saving_ = false;
    if (failure) {
      // The key store's status goes to the log; the user gets a sentence.
      qCWarning(lcProviderSheet) << "API key not saved for" << QString::fromStdString(config.keychainAccount)
                                 << ": status" << *failure;
      self->setTestResult(
          (*failure == SecretResult::kTimedOut ? QStringLiteral("⚠️ 系统密钥环没有响应，API Key 未能保存，设置也未保存。")
                                               : QStringLiteral("⚠️ API Key 未能保存到系统密钥环，设置也未保存。")) +
          QStringLiteral("请解锁密钥环后重试，或清空 Key 只保存设置。"));
      self->refreshButtons();
      co_return;
    }
    store(config);
  });
}

void ProviderEditSheet::reject() {
  if (saving_) return;
  QDialog::reject();
}

void ProviderEditSheet::keyPressEvent(QKeyEvent* event) {
  // Ctrl+Enter on the keypad saves as Ctrl+Return does; Return alone triggers nothing.
  if ((event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return) &&
      (event->modifiers() & Qt::ControlModifier)) {
    if (saveButton_->isEnabled()) save();
    return;
  }
  if ((event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return) && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tovrin::windows
