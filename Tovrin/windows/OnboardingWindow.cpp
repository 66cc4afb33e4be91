#include "windows/OnboardingWindow.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "clients/AudioRecorder.h"
#include "desktop/BrandPalette.h"
#include "desktop/PermissionHelpers.h"
#include "platform/AudioInput.h"
#include "platform/KeyEventSource.h"
#include "platform/X11KeyboardLayout.h"
#include "platform/PulseAudioInput.h"
#include "platform/Trust.h"
#include "stores/Keychain.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace {

Q_LOGGING_CATEGORY(lcOnboarding, "com.tovrin.app.onboarding")

// Inline "**bold**" as rich text, everything else escaped.
QString withBold(const QString& text) {
  static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
  QString html = text.toHtmlEscaped();
  html.replace(bold, QStringLiteral("<b>\\1</b>"));
  return html;
}

QLabel* bodyLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(withBold(text), parent);
  l->setTextFormat(Qt::RichText);
  l->setWordWrap(true);
  l->setFont(textFont(TextStyle::Body));
  return l;
}

// Wrapped plain text in `style` and `color`.
QLabel* plainLabel(const QString& text, TextStyle style, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(textFont(style));
  setTextColor(l, color);
  return l;
}

QLabel* caption(const QString& text, QWidget* parent) {
  return plainLabel(text, TextStyle::Caption, secondaryTextColor(), parent);
}

// What a check found missing, in red; hidden until there is something to say.
QLabel* problemLabel(const char* name, QWidget* parent) {
  QLabel* l = plainLabel(QString(), TextStyle::Callout, failureRed(), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->hide();
  return l;
}

QWidget* pageTitle(const QString& symbol, const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* icon = new QLabel(row);
  icon->setPixmap(icons::tinted(symbol, QGuiApplication::palette().color(QPalette::WindowText), 20,
                                row->devicePixelRatioF()));
  auto* title = new QLabel(text, row);
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setFont(textFont(TextStyle::Title2, QFont::Bold));
  h->addWidget(icon);
  h->addWidget(title, 1);
  return row;
}

// The green check of a step that is ready (an emoji would need a colour emoji font).
QIcon readyIcon() {
  return QIcon(icons::tinted(QStringLiteral("checkmark.circle.fill"), successGreen(), 16, qApp->devicePixelRatio()));
}

// A button of the desktop's default look that Return does not press.
QPushButton* plainButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  return b;
}

// "已就绪" after the green check: a statement, not a button, so the one positive state
// is never drawn greyed out as if it were unavailable.
QWidget* readyMark(const char* name, QWidget* parent) {
  auto* mark = new QWidget(parent);
  mark->setObjectName(QString::fromLatin1(name));
  auto* row = new QHBoxLayout(mark);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(6);
  auto* check = new QLabel(mark);
  check->setPixmap(readyIcon().pixmap(16, 16));
  auto* text = new QLabel(QStringLiteral("已就绪"), mark);
  text->setObjectName(QString::fromLatin1(name) + QStringLiteral("Text"));
  text->setFont(textFont(TextStyle::Body, QFont::Medium));
  row->addWidget(check);
  row->addWidget(text);
  row->addStretch(1);
  mark->hide();
  return mark;
}

// A check's action and problem line: once ready, the ready mark in place of the button;
// before, the action `ask` and what is missing, when known.
void showReadiness(QPushButton* button, QWidget* ready, QLabel* problem, bool isReady, const QString& ask,
                   const QString& missing) {
  button->setText(ask);
  button->setVisible(!isReady);
  ready->setVisible(isReady);
  problem->setText(isReady ? QString() : missing);
  problem->setVisible(!isReady && !missing.isEmpty());
}

}  // namespace

// ---- Recommendation

const QStringList& HotkeyRecommendation::optionRegions() {
  static const QStringList regions = {QStringLiteral("US"), QStringLiteral("CN"), QStringLiteral("JP"),
                                      QStringLiteral("KR"), QStringLiteral("TW"), QStringLiteral("HK"),
                                      QStringLiteral("CA")};
  return regions;
}

HotkeyRecommendation::Rec HotkeyRecommendation::recommendedFor(const QString& regionCode) {
  const QString region = regionCode.isEmpty() ? QStringLiteral("US") : regionCode;
  // Most other regions' layouts make right Alt the AltGr key that types @ € [ ].
  return forKeymap(!optionRegions().contains(region, Qt::CaseSensitive));
}

HotkeyRecommendation::Rec HotkeyRecommendation::forKeymap(bool rightAltIsAltGr) {
  using namespace platform;
  const QString rightAlt = app::AppState::keyName(KeyCodes::kOptionRight);
  const QString rightSuper = app::AppState::keyName(KeyCodes::kCommandRight);
  if (!rightAltIsAltGr)
    return {rightAlt, QStringLiteral("位置顺手，不影响正常打字。"), KeyCodes::kOptionRight, KeyFlags::kOptionRight};
  return {rightSuper,
          QStringLiteral("你的键盘布局会用%1输入特殊字符（如 @ € [ ]），改用%2避免冲突。")
              .arg(rightAlt + QStringLiteral("（AltGr）"), rightSuper + QLatin1Char(' ')),
          KeyCodes::kCommandRight, KeyFlags::kCommandRight};
}

HotkeyRecommendation::Rec HotkeyRecommendation::recommended(platform::KeyboardLayout* keyboard, const QString& region) {
  // The keymap decides where it can be read: a German keyboard under a Chinese or C
  // locale still types @ with right Alt.
  if (keyboard)
    if (const std::optional<bool> altGr = keyboard->isAltGr(platform::KeyCodes::kOptionRight)) return forKeymap(*altGr);
  if (!region.isEmpty()) return recommendedFor(region);
  const QLocale::Territory t = QLocale::system().territory();
  return recommendedFor(t == QLocale::AnyTerritory ? QString() : QLocale::territoryToCode(t));
}

OnboardingEnvironment OnboardingEnvironment::forDesktop() {
  OnboardingEnvironment env;
  env.trust = std::make_shared<platform::X11Trust>();
  env.keyboard = std::make_shared<platform::X11KeyboardLayout>();
  env.microphone = std::make_shared<platform::PulseAudioInput>();
  env.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return env;
}

// ---- View

const QUrl& OnboardingView::consoleUrl() {
  static const QUrl url(QStringLiteral("https://bailian.console.aliyun.com/?apiKey=1"));
  return url;
}

QString OnboardingView::keychainAccount(app::AppState& state) {
  if (const auto llm = state.providerStore().defaultLLM()) return QString::fromStdString(llm->keychainAccount);
  return QString::fromLatin1(app::AppState::kDefaultAccount);
}

OnboardingView::OnboardingView(app::AppState& state, OnboardingEnvironment env, std::function<void()> onFinish,
                               QWidget* parent)
    : QWidget(parent), state_(state), env_(std::move(env)), onFinish_(std::move(onFinish)) {
  setObjectName(QStringLiteral("onboardingView"));
  recommended_ = HotkeyRecommendation::recommended(env_.keyboard.get(), env_.region);
  if (env_.trust) takeProbe(env_.trust->probe());
  probeMicrophone();

  // The pages scroll when the screen is too small for them; the buttons below stay in view.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("onboardingScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls, which show their focus
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("onboardingContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(28, 28, 28, 8);
  column->setSpacing(20);
  progress_ = new QProgressBar(content);
  progress_->setObjectName(QStringLiteral("onboardingProgress"));
  progress_->setRange(0, kLastStep + 1);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  QPalette pal = progress_->palette();
  pal.setColor(QPalette::Highlight, desktop::brand::accent());
  progress_->setPalette(pal);
  column->addWidget(progress_);

  pages_ = new QStackedWidget(content);
  pages_->setObjectName(QStringLiteral("onboardingPages"));
  for (int s = 0; s <= kLastStep; ++s) pages_->addWidget(makePage(s));
  column->addWidget(pages_, 1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* nav = new QHBoxLayout;
  nav->setContentsMargins(28, 12, 28, 20);
  back_ = plainButton(QStringLiteral("上一步"), "backButton", this);
  forward_ = plainButton(QString(), "forwardButton", this);
  forward_->setToolTip(QStringLiteral("Ctrl+Return"));
  nav->addWidget(back_);
  nav->addStretch(1);
  nav->addWidget(forward_);
  outer->addLayout(nav);

  poll_ = new QTimer(this);
  poll_->setInterval(500);
  connect(poll_, &QTimer::timeout, this, &OnboardingView::pollAccessibility);
  connect(back_, &QPushButton::clicked, this, &OnboardingView::goBack);
  connect(forward_, &QPushButton::clicked, this, &OnboardingView::advance);
  connect(keyField_, &QLineEdit::textChanged, this, [this] {
    keyError_->hide();
    refresh();
  });
  setStep(0);
}

OnboardingView::~OnboardingView() = default;

QWidget* OnboardingView::makePage(int step) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("page%1").arg(step));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  switch (step) {
    case 0: {
      col->addWidget(pageTitle(QStringLiteral("hand.raised.fill"), QStringLiteral("数据如何流动"), page));
      for (const QString& b : {QStringLiteral("按住热键说话，松开后录音发送至你配置的服务（默认阿里云百炼，北京）转写成文字。"),
                               QStringLiteral("转写文本发送至大模型润色（去口水词、加标点）。"),
                               QStringLiteral("当前应用的名称随请求发送，用于调整润色风格。"),
                               QStringLiteral("Tovrin **不截屏、不上传屏幕内容**。"),
                               QStringLiteral("转写历史仅保存在本机，可随时关闭或设置保留期限。")}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(new QLabel(QStringLiteral("•"), page), 0, Qt::AlignTop);
        row->addWidget(bodyLabel(b, page), 1);
        col->addLayout(row);
      }
      QLabel* note = caption(QStringLiteral("API Key 仅存于系统密钥环，绝不写入文件或随程序分发。"), page);
      note->setContentsMargins(0, 4, 0, 0);
      col->addWidget(note);
      break;
    }
    case 1: {
      col->addWidget(pageTitle(QStringLiteral("key.fill"), QStringLiteral("配置 API Key"), page));
      col->addWidget(bodyLabel(QStringLiteral("Tovrin 不附带密钥，需要你自备 API Key（BYO-key）。请在阿里云百炼控制台创建 DashScope API Key。"), page));
      auto* console = plainButton(QStringLiteral("打开百炼控制台…"), "consoleButton", page);
      connect(console, &QPushButton::clicked, this, &OnboardingView::openConsole);
      col->addWidget(console, 0, Qt::AlignLeft);
      keyField_ = new QLineEdit(page);
      keyField_->setObjectName(QStringLiteral("apiKeyField"));
      keyField_->setEchoMode(QLineEdit::Password);
      keyField_->setPlaceholderText(QStringLiteral("粘贴 sk-… API Key"));
      col->addWidget(keyField_);
      storedKeyHint_ = caption(QStringLiteral("已保存过 API Key：留空将继续使用已保存的 Key；粘贴新的 Key 则替换它。"), page);
      storedKeyHint_->setObjectName(QStringLiteral("storedKeyHint"));
      storedKeyHint_->hide();
      col->addWidget(storedKeyHint_);
      keyError_ = problemLabel("apiKeyError", page);
      col->addWidget(keyError_);
      auto* notes = new QVBoxLayout;
      notes->setSpacing(4);
      for (const QString& n : {QStringLiteral("成本量级（重度用户约 200 次/天）：ASR ≈ ¥20/月，润色 ≈ ¥3/月，合计约 ¥25/月。"),
                               QStringLiteral("新账号有 90 天免费额度（按此用量约 1-2 周耗尽，之后转按量计费）。"),
                               QStringLiteral("建议在控制台打开「仅用免费额度」开关自保。")})
        notes->addWidget(caption(n, page));
      col->addLayout(notes);
      break;
    }
    case 2: {
      col->addWidget(pageTitle(QStringLiteral("mic.fill"), QStringLiteral("麦克风"), page));
      col->addWidget(bodyLabel(QStringLiteral("Tovrin 需要麦克风来录制你的语音。"), page));
      micButton_ = plainButton(QString(), "micButton", page);
      connect(micButton_, &QPushButton::clicked, this, &OnboardingView::requestMicrophone);
      col->addWidget(micButton_, 0, Qt::AlignLeft);
      micReady_ = readyMark("micReady", page);
      col->addWidget(micReady_);
      micProblemLabel_ = problemLabel("micProblem", page);
      col->addWidget(micProblemLabel_);
      break;
    }
    case 3: {
      col->addWidget(pageTitle(QStringLiteral("accessibility"), QStringLiteral("全局热键与粘贴"), page));
      col->addWidget(bodyLabel(QStringLiteral("Tovrin 通过 X11 监听全局热键（XInput 2.1）、把文字注入光标处（XTEST）。"
                                              "Linux 上不需要在系统设置里授权，只需要在 X11 会话中运行。"),
                               page));
      axButton_ = plainButton(QString(), "accessibilityButton", page);
      connect(axButton_, &QPushButton::clicked, this, &OnboardingView::openAccessibilitySettings);
      col->addWidget(axButton_, 0, Qt::AlignLeft);
      axReady_ = readyMark("accessibilityReady", page);
      col->addWidget(axReady_);
      axProblemLabel_ = problemLabel("accessibilityProblem", page);
      col->addWidget(axProblemLabel_);
      col->addWidget(caption(QStringLiteral("条件满足后本页会自动更新。"), page));
      staleBlock_ = new QWidget(page);
      staleBlock_->setObjectName(QStringLiteral("recheckBlock"));
      auto* stale = new QVBoxLayout(staleBlock_);
      stale->setContentsMargins(0, 0, 0, 0);
      auto* line = new QFrame(staleBlock_);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Sunken);
      stale->addSpacing(4);
      stale->addWidget(line);
      stale->addSpacing(4);
      stale->addWidget(caption(QStringLiteral("如果你已经换到 X11 会话或装好了缺少的部分，这里却一直没反应："), staleBlock_));
      auto* recheck = plainButton(QStringLiteral("重新检查"), "recheckButton", staleBlock_);
      recheck->setFont(textFont(TextStyle::Caption));
      connect(recheck, &QPushButton::clicked, this, &OnboardingView::resetAccessibilityRecord);
      stale->addWidget(recheck, 0, Qt::AlignLeft);
      col->addWidget(staleBlock_);
      break;
    }
    case 4: {
      col->addWidget(pageTitle(QStringLiteral("keyboard"), QStringLiteral("听写热键"), page));
      QLabel* rec = bodyLabel(QStringLiteral("推荐使用 **") + recommended_.name + QStringLiteral("**：") + recommended_.reason,
                              page);
      rec->setObjectName(QStringLiteral("recommendation"));
      col->addWidget(rec);
      col->addWidget(
          caption(QStringLiteral("按住它说话，松开即把文字送到光标处。运行期间这个键被 Tovrin 占用为热键。"), page));
      break;
    }
  }
  col->addStretch(1);
  return page;
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
  // Ctrl+Return (or Enter) anywhere in the window acts as the forward button, only while
  // it is enabled. The fields and buttons here leave that key to us.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & Qt::ControlModifier)) {
    event->accept();
    if (forward_->isEnabled()) forward_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool OnboardingView::canAdvance() const {
  if (saving_ || finished_) return false;
  switch (step_) {
    case 1: return !keyField_->text().trimmed().isEmpty() || storedKeyLoads_;
    case 3: return axGranted_;
    default: return true;  // the microphone page never blocks
  }
}

void OnboardingView::setStep(int step) {
  step_ = std::clamp(step, 0, kLastStep);
  pages_->setCurrentIndex(step_);
  if (step_ == 1) {
    checkStoredKey();
    keyField_->setFocus();  // a paste needs no click first
  }
  // Polling runs only on the key page and only until granted.
  if (step_ == 3 && !axGranted_)
    poll_->start();
  else
    poll_->stop();
  refresh();
}

void OnboardingView::refresh() {
  progress_->setValue(step_ + 1);
  back_->setVisible(step_ >= 1);
  back_->setEnabled(!saving_ && !finished_);
  forward_->setText(step_ == kLastStep ? QStringLiteral("开始使用") : QStringLiteral("下一步"));
  forward_->setEnabled(canAdvance());
  // An empty field with a key already stored keeps that key: say so, since 下一步 is enabled.
  storedKeyHint_->setVisible(storedKeyLoads_ && keyField_->text().trimmed().isEmpty());
  showReadiness(micButton_, micReady_, micProblemLabel_, micGranted_, QStringLiteral("重新检测麦克风…"), micProblem_);
  // The reason comes from the last probe: a probe opens a display connection, and this
  // runs on every keystroke in the key field.
  showReadiness(axButton_, axReady_, axProblemLabel_, axGranted_, QStringLiteral("查看缺少什么…"), axMissing_);
  staleBlock_->setVisible(!axGranted_);
}

void OnboardingView::advance() {
  if (!canAdvance()) return;
  if (step_ == kLastStep) {
    finished_ = true;
    refresh();
    state_.setHotkey(recommended_.keyCode, recommended_.deviceMask);
    if (onFinish_) onFinish_();
    return;
  }
  if (step_ == 1) {
    // A pasted key often carries a trailing space or line break; the service would refuse it.
    const QString key = keyField_->text().trimmed();
    if (!key.isEmpty()) {
      saveKeyAndAdvance(key);
      return;
    }
  }
  setStep(step_ + 1);
}

void OnboardingView::goBack() {
  if (step_ > 0 && !saving_) setStep(step_ - 1);
}

void OnboardingView::saveKeyAndAdvance(const QString& key) {
  saving_ = true;
  keyError_->hide();
  refresh();
  QPointer<OnboardingView> self(this);
  Keychain* keychain = &state_.keychain();
  const QString account = keychainAccount(state_);
  async::launch(this, [self, keychain, key, account]() -> QCoro::Task<void> {
    QString failure;
    try {
      co_await keychain->save(key, account);
    } catch (const KeychainError& e) {
      // The key store's own status goes to the log; the user gets a sentence.
      qCWarning(lcOnboarding) << "API key not saved to the key store, status" << e.status();
      failure = (e.status() == SecretResult::kTimedOut ? QStringLiteral("系统密钥环没有响应，API Key 未能保存。")
                                                       : QStringLiteral("无法把 API Key 存入系统密钥环。")) +
                QStringLiteral("请确认桌面的密钥环服务（Secret Service，如 GNOME Keyring 或 KWallet）正在运行并已解锁，然后再试。");
    }
    if (!self) co_return;
    self->saving_ = false;
    if (!failure.isEmpty()) {
      // The key is not stored: staying here keeps the user from a setup that cannot work.
      self->keyError_->setText(failure);
      self->keyError_->show();
      self->refresh();
      co_return;
    }
    self->storedKeyLoads_ = true;
    if (self->step_ == 1) self->setStep(2);
  });
}

void OnboardingView::checkStoredKey() {
  QPointer<OnboardingView> self(this);
  Keychain* keychain = &state_.keychain();
  const QString account = keychainAccount(state_);
  const int ticket = ++*storedKeyCheck_;
  auto latest = storedKeyCheck_;
  async::launch(this, [self, keychain, account, ticket, latest]() -> QCoro::Task<void> {
    bool loads = false;
    try {
      co_await keychain->load(account);
      loads = true;
    } catch (const KeychainError&) {
      loads = false;  // any failure counts as no key
    }
    if (!self || *latest != ticket) co_return;
    self->storedKeyLoads_ = loads;
    self->refresh();
  });
}

void OnboardingView::pollAccessibility() {
  if (step_ != 3 || axGranted_ || !env_.trust) {
    poll_->stop();
    return;
  }
  takeProbe(env_.trust->probe());
  if (axGranted_) poll_->stop();
  refresh();
}

void OnboardingView::takeProbe(const platform::TrustProbe& probe) {
  axGranted_ = probe.trusted();
  axMissing_ = probe.missingReason();
}

void OnboardingView::probeMicrophone() {
  micGranted_ = false;
  micProblem_.clear();
  if (!env_.microphone) {
    micProblem_ = QStringLiteral("没有可用的麦克风。");
    return;
  }
  try {
    env_.microphone->prepare(platform::kSpeechFormat);
    micGranted_ = true;
  } catch (const platform::AudioInputError& e) {
    // The audio layer's own words ("没有可用的麦克风", ...), then what to check.
    QString what = e.text();
    while (what.endsWith(QStringLiteral("。"))) what.chop(1);
    micProblem_ = QStringLiteral("%1。请确认声音服务在运行（PulseAudio，或 PipeWire 的 pipewire-pulse 软件包），"
                                 "并在系统的声音设置里选好输入设备。")
                      .arg(what);
  }
}

void OnboardingView::requestMicrophone() {
  QPointer<OnboardingView> self(this);
  async::launch(this, [self]() -> QCoro::Task<void> {
    const bool allowed = co_await clients::AudioRecorder::requestMicPermission();
    if (!self) co_return;
    self->probeMicrophone();
    if (!allowed) self->micGranted_ = false;
    self->refresh();
  });
}

void OnboardingView::openAccessibilitySettings() {
  if (!env_.trust) return;
  desktop::Permissions::openAccessibilityPane(*env_.trust, window());
  if (waitPending_) return;  // one wait at a time
  waitPending_ = true;
  QPointer<OnboardingView> self(this);
  std::shared_ptr<platform::Trust> trust = env_.trust;
  async::Clock* clock = env_.clock;
  // The wait may outlive this view (finished or closed meanwhile): it holds the trust
  // probe itself and writes back only while the view exists.
  async::launch([self, trust, clock]() -> QCoro::Task<void> {
    const bool granted = co_await desktop::Permissions::waitForAccessibilityTrust(app::AppState::kAccessibilityWait,
                                                                                  *trust, *clock);
    if (!self) co_return;
    self->waitPending_ = false;
    self->axGranted_ = granted;
    if (granted) {
      self->axMissing_.clear();
      self->poll_->stop();
    }
    self->refresh();
  });
}

void OnboardingView::resetAccessibilityRecord() {
  if (!env_.trust) return;
  // Linux keeps no per-app record to reset: probe afresh, and explain what is still missing.
  axGranted_ = desktop::Permissions::resetAccessibilityRecord(*env_.trust);
  if (axGranted_) {
    axMissing_.clear();
    poll_->stop();
  } else {
    axMissing_ = env_.trust->missingReason();
    desktop::Permissions::openAccessibilityPane(*env_.trust, window());
  }
  refresh();
}

void OnboardingView::openConsole() {
  if (env_.openUrl) env_.openUrl(consoleUrl());
}

// ---- Controller

OnboardingWindowController::OnboardingWindowController(OnboardingEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {}

OnboardingWindowController::~OnboardingWindowController() { delete window_.data(); }

OnboardingWindowController& OnboardingWindowController::shared() {
  // Never destroyed; its window goes before the application object does.
  static OnboardingWindowController* controller = [] {
    auto* c = new OnboardingWindowController(OnboardingEnvironment::forDesktop());
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, c, [c] {
      delete c->window_.data();
      // The microphone probe runs its own thread: end it while the application stands.
      c->env_.microphone.reset();
    });
    return c;
  }();
  return *controller;
}

bool OnboardingWindowController::doneBarTheKey() const {
  return QSettings().value(kDoneKey, false).toBool() && env_.trust && env_.trust->isTrusted();
}

QCoro::Task<bool> OnboardingWindowController::needsOnboarding(app::AppState& state) {
  if (!doneBarTheKey()) co_return true;
  QPointer<app::AppState> guarded(&state);
  std::optional<KeychainError> failure;
  try {
    co_await state.keychain().load(OnboardingView::keychainAccount(state));
  } catch (const KeychainError& e) {
    failure = e;
  }
  if (guarded) guarded->noteKeyStoreAnswer(failure);
  // Only a store that answers "no such key" means there is none. One that is away or
  // locked holds the key the user gave: the app starts and reads it once the store is back.
  co_return failure && failure->kind() == KeychainError::Kind::NotFound;
}

void OnboardingWindowController::show(app::AppState& state, std::function<void()> onFinish) {
  if (window_) {
    bringToFront(window_);
    return;
  }
  // A normal window, raised as it opens: kept above every app, it would hide the window
  // that holds the menu on desktops without a tray.
  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                          Qt::CustomizeWindowHint);
  window->setObjectName(QStringLiteral("onboardingWindow"));
  window->setWindowTitle(QStringLiteral("欢迎使用 Tovrin"));
  QPointer<OnboardingWindowController> self(this);
  view_ = new OnboardingView(
      state, env_,
      [self, onFinish = std::move(onFinish)] {
        if (self) self->finish(onFinish);
        else if (onFinish) {
          QSettings().setValue(kDoneKey, true);
          onFinish();
        }
      },
      window);
  // 560 x 520, unless the screen's area is smaller: then the pages scroll inside the view
  // and its buttons stay at the bottom edge.
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  window->setMinimumSize(560, 520);
  window->setMaximumSize(560, 520);
  window->resize(560, 520);
  window_ = window;
  showCentred(window);
}

void OnboardingWindowController::finish(const std::function<void()>& onFinish) {
  {
    QSettings settings;
    settings.setValue(kDoneKey, true);
    settings.sync();
  }
  if (QWidget* w = window_.data()) {
    w->close();
    w->deleteLater();  // the click that finishes comes from inside it
  }
  window_ = nullptr;
  view_ = nullptr;
  if (onFinish) onFinish();
}

}  // namespace tovrin::windows
