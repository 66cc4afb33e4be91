#include "windows/GeneralSettingsView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

#include "app/AppState.h"
#include "async/Async.h"
#include "core/SettingsSnapshot.h"
#include "stores/HistoryStore.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace {

struct RetentionRow {
  const char* label;
  int days;  // 0: no time limit (the setting is absent); the row is foreverLabel()
};
constexpr RetentionRow kRetentionRows[] = {{nullptr, 0}, {"30 天", 30}, {"7 天", 7}, {"1 天", 1}};

QCheckBox* makeSwitch(const QString& name, const QString& text) {
  auto* box = new QCheckBox(text);
  box->setObjectName(name);
  box->setFont(textFont(TextStyle::Body));
  return box;
}

QLabel* makeCaption(const QString& name) {
  auto* l = new QLabel;
  l->setObjectName(name);
  l->setFont(textFont(TextStyle::Caption));
  l->setWordWrap(true);
  setTextColor(l, secondaryTextColor());
  return l;
}

// "label ........ value" (or a control in place of the value).
QHBoxLayout* labelledRow(const QString& label, QWidget* value) {
  auto* row = new QHBoxLayout;
  auto* l = new QLabel(label);
  l->setFont(textFont(TextStyle::Body));
  row->addWidget(l);
  row->addStretch(1);
  row->addWidget(value);
  return row;
}

QLabel* makeValue(const QString& name) {
  auto* v = new QLabel;
  v->setObjectName(name);
  v->setFont(textFont(TextStyle::Body));
  v->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTextColor(v, secondaryTextColor());
  return v;
}

}  // namespace

QString GeneralSettingsView::foreverLabel() {
  // The history keeps its newest records only: "forever" says how many.
  return QStringLiteral("永久（保留最近 %1 条）").arg(qulonglong(HistoryStore::kCompactionKeep));
}

QString GeneralSettingsView::usageLine(const UsageTally& u) {
  return QString::asprintf("%lld 次 · %.0f 秒 · 约 ¥%.2f", static_cast<long long>(u.dictationCount), u.totalAudioSeconds,
                           u.estimatedCostYuan());
}

GeneralSettingsView::GeneralSettingsView(app::AppState& state, Autostart autostart, QWidget* parent)
    : QWidget(parent), state_(state), autostart_(std::move(autostart)) {
  setObjectName(QStringLiteral("generalScreen"));
  FormPage* page = FormPage::fill(this);

  const QString keptAside = state_.settingsStore().unreadableFileKeptAside();
  if (!keptAside.isEmpty())
    page->addSection(makeNotice(
        QStringLiteral("原来的 settings.json 无法读取，已原样保留为 %1。这里显示的是默认设置，下一次更改会写入新的 settings.json。")
            .arg(keptAside)));

  auto* hotkey = new FormSection(QStringLiteral("热键"));
  dictationKey_ = makeValue(QStringLiteral("dictationKeyValue"));
  hotkey->addRow(labelledRow(QStringLiteral("听写"), dictationKey_));
  commandMode_ = makeSwitch(QStringLiteral("commandModeSwitch"), QString());
  hotkey->addRow(commandMode_);
  commandCaption_ = makeCaption(QStringLiteral("commandModeCaption"));
  hotkey->addRow(commandCaption_);
  page->addSection(hotkey);

  auto* cleanup = new FormSection(
      QStringLiteral("润色"),
      QStringLiteral("默认为轻度润色：只去除口头禅、修正口误、补标点，不改变你的表达。关闭后语音将原样注入。若某条润色不满意，"
                     "菜单栏的「粘贴原文」可随时取回润色前的原文。"));
  cleanup_ = makeSwitch(QStringLiteral("cleanupSwitch"), QStringLiteral("AI 润色"));
  cleanup->addRow(cleanup_);
  page->addSection(cleanup);

  auto* dictation = new FormSection(QStringLiteral("听写"));
  sound_ = makeSwitch(QStringLiteral("soundSwitch"), QStringLiteral("播放提示音"));
  dictation->addRow(sound_);
  itn_ = makeSwitch(QStringLiteral("itnSwitch"), QStringLiteral("数字规整（把「一万两千五」转成「12500」）"));
  dictation->addRow(itn_);
  streaming_ = makeSwitch(QStringLiteral("streamingSwitch"), QStringLiteral("实时流式识别（实验）"));
  dictation->addRow(streaming_);
  QLabel* streamingCaption = makeCaption(QStringLiteral("streamingCaption"));
  streamingCaption->setText(QStringLiteral("打开后落字更快、HUD 显示实时文本；关闭则用更稳的一次性识别。"));
  dictation->addRow(streamingCaption);
  page->addSection(dictation);

  auto* privacy = new FormSection(QStringLiteral("隐私"));
  history_ = makeSwitch(QStringLiteral("historySwitch"), QStringLiteral("保存转写历史"));
  privacy->addRow(history_);
  retention_ = new QComboBox;
  retention_->setObjectName(QStringLiteral("retentionPicker"));
  guardPickerWheel(retention_);
  for (const RetentionRow& r : kRetentionRows)
    retention_->addItem(r.days == 0 ? foreverLabel() : QString::fromUtf8(r.label), qlonglong(r.days));
  // Every row is bounded by the store's count as well, not only "永久".
  retention_->setToolTip(QStringLiteral("无论保留多久，历史最多保留最近 %1 条，更早的自动删除。")
                             .arg(qulonglong(HistoryStore::kCompactionKeep)));
  privacy->addRow(labelledRow(QStringLiteral("历史保留时长"), retention_));
  QLabel* privacyCaption = makeCaption(QStringLiteral("privacyCaption"));
  privacyCaption->setText(
      QStringLiteral("Tovrin 从不截屏。录音发送至你配置的服务转写，转写文本发送至 AI 润色。历史仅存本地。"));
  privacy->addRow(privacyCaption);
  page->addSection(privacy);

  auto* launch = new FormSection(QStringLiteral("启动"));
  launchAtLogin_ = makeSwitch(QStringLiteral("launchAtLoginSwitch"), QStringLiteral("登录时启动"));
  launch->addRow(launchAtLogin_);
  page->addSection(launch);

  auto* usage = new FormSection(QStringLiteral("用量"));
  usage_ = makeValue(QStringLiteral("usageValue"));
  usage->addRow(labelledRow(QStringLiteral("本机累计"), usage_));
  page->addSection(usage);

  // `clicked` is the user's change only: filling the controls in load() runs nothing.
  connect(commandMode_, &QCheckBox::clicked, this,
          [this](bool on) { writeThrough([on](SettingsSnapshot& s) { s.commandModeEnabled = on; }); });
  connect(cleanup_, &QCheckBox::clicked, this,
          [this](bool on) { writeThrough([on](SettingsSnapshot& s) { s.cleanupEnabled = on; }); });
  connect(sound_, &QCheckBox::clicked, this, [this](bool on) {
    state_.setSoundCuesEnabled(on);
    writeThrough([on](SettingsSnapshot& s) { s.soundCuesEnabled = on; });
  });
  connect(itn_, &QCheckBox::clicked, this,
          [this](bool on) { writeThrough([on](SettingsSnapshot& s) { s.enableITN = on; }); });
  connect(streaming_, &QCheckBox::clicked, this,
          [this](bool on) { writeThrough([on](SettingsSnapshot& s) { s.streamingEnabled = on; }); });
  connect(history_, &QCheckBox::clicked, this, [this](bool on) {
    state_.history().setHistoryEnabled(on);
    writeThrough([on](SettingsSnapshot& s) { s.historyEnabled = on; });
  });
  connect(retention_, &QComboBox::activated, this, &GeneralSettingsView::setRetention);
  connect(launchAtLogin_, &QCheckBox::clicked, this, &GeneralSettingsView::setLaunchAtLogin);

  connect(&state_.settingsStore(), &SettingsStore::settingsChanged, this, &GeneralSettingsView::load);
  connect(&state_, &app::AppState::usageChanged, this, &GeneralSettingsView::refreshUsage);
  load();
}

template <typename Setter>
void GeneralSettingsView::writeThrough(Setter&& set) {
  SettingsSnapshot copy = state_.settingsStore().settings();
  set(copy);
  state_.settingsStore().setSettings(copy);
  state_.settingsStore().save();
}

void GeneralSettingsView::showEvent(QShowEvent* event) {
  load();
  QWidget::showEvent(event);
}

void GeneralSettingsView::load() {
  const SettingsSnapshot& s = state_.settingsStore().settings();
  const QSignalBlocker b1(retention_);
  commandMode_->setChecked(s.commandModeEnabled);
  cleanup_->setChecked(s.cleanupEnabled);
  sound_->setChecked(s.soundCuesEnabled);
  itn_->setChecked(s.enableITN);
  streaming_->setChecked(s.streamingEnabled);
  history_->setChecked(s.historyEnabled);
  launchAtLogin_->setChecked(autostart_.isEnabled());

  // A stored value outside the rows (written by hand) gets a row of its own, so the
  // picker never claims a retention that is not the one in force.
  while (retention_->count() > int(std::size(kRetentionRows))) retention_->removeItem(retention_->count() - 1);
  const qlonglong days = s.effectiveRetentionDays().value_or(0);
  int index = retention_->findData(days);
  if (index < 0) {
    retention_->addItem(QStringLiteral("%1 天").arg(days), days);
    index = retention_->count() - 1;
  }
  retention_->setCurrentIndex(index);

  refreshKeyTexts();
  refreshUsage();
}

std::int64_t GeneralSettingsView::recordsLostTo(std::optional<std::int64_t> days) const {
  const auto now = std::chrono::system_clock::now();
  const auto cutoff = SettingsSnapshot::retentionCutoff(days, now);
  if (!cutoff) return 0;
  // Records the retention in force already gives up are not this change's doing.
  const auto current = state_.settingsStore().settings().historyCutoff(now);
  std::int64_t lost = 0;
  for (const TranscriptRecord& r : state_.history().readAll())
    if (r.date < *cutoff && (!current || r.date >= *current)) ++lost;
  return lost;
}

void GeneralSettingsView::setRetention(int index) {
  const qint64 days = retention_->itemData(index).toLongLong();
  const std::optional<std::int64_t> value = days > 0 ? std::optional<std::int64_t>(days) : std::nullopt;
  if (state_.settingsStore().settings().historyRetentionDays == value) return;  // the row already in force
  const std::int64_t lost = recordsLostTo(value);
  if (lost == 0) {
    writeThrough([value](SettingsSnapshot& s) { s.historyRetentionDays = value; });
    return;
  }
  // Records would go at the next launch: nothing is stored before the user agrees.
  const QString row = retention_->itemText(index);
  async::launch(this, [this, value, lost, row]() -> QCoro::Task<void> {
    QPointer<GeneralSettingsView> self(this);
    const bool agreed = co_await confirmShorterRetention(row, lost);
    if (!self) co_return;
    if (agreed) writeThrough([value](SettingsSnapshot& s) { s.historyRetentionDays = value; });
    load();  // the picker shows what is in force (the old row when the user declined)
  });
}

QCoro::Task<bool> GeneralSettingsView::confirmShorterRetention(QString row, std::int64_t lost) {
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tovrin"),
                              QStringLiteral("缩短历史保留时长？"), QMessageBox::NoButton, window());
  box->setObjectName(QStringLiteral("retentionConfirmation"));
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QStringLiteral("改为「%1」后，下次启动时将删除 %2 条较早的历史记录，删除后无法恢复。")
                              .arg(row)
                              .arg(qlonglong(lost)));
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* shorten = box->addButton(QStringLiteral("删除并更改"), QMessageBox::DestructiveRole);
  shorten->setObjectName(QStringLiteral("retentionConfirmButton"));
  QPushButton* keep = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  keep->setObjectName(QStringLiteral("retentionCancelButton"));
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  auto agreed = std::make_shared<bool>(false);
  async::Trigger answered;
  connect(box, &QMessageBox::buttonClicked, box, [agreed, shorten](QAbstractButton* b) { *agreed = (b == shorten); });
  connect(box, &QMessageBox::finished, box, [answered] { answered.fire(); });
  connect(box, &QObject::destroyed, [answered] { answered.fire(); });
  box->open();
  co_await answered;
  co_return *agreed;
}

void GeneralSettingsView::setLaunchAtLogin(bool on) {
  if (!autostart_.setEnabled(on)) {
    const QSignalBlocker block(launchAtLogin_);
    launchAtLogin_->setChecked(!on);
    return;
  }
  writeThrough([on](SettingsSnapshot& s) { s.launchAtLogin = on; });
}

namespace {

bool isHan(QChar c) { return c.script() == QChar::Script_Han; }

// `before`, the key's name and `after` as one phrase: a space where Chinese meets Latin
// text ("按住 Caps Lock 说话", "右 Alt 说话"), none between Chinese characters ("按住右 Alt").
QString aroundKey(const QString& before, const QString& key, const QString& after) {
  QString out = before;
  if (!out.isEmpty() && !key.isEmpty() && isHan(out.back()) != isHan(key.front())) out += QLatin1Char(' ');
  out += key;
  if (!key.isEmpty() && !after.isEmpty() && isHan(key.back()) != isHan(after.front())) out += QLatin1Char(' ');
  return out + after;
}

}  // namespace

void GeneralSettingsView::refreshKeyTexts() {
  const QString key = app::AppState::keyName(state_.settingsStore().settings().hotkeyKeyCode);
  dictationKey_->setText(aroundKey(QStringLiteral("按住"), key, QStringLiteral("说话，松开注入")));
  commandMode_->setText(QStringLiteral("命令模式（%1 + Shift）").arg(key));
  commandCaption_->setText(aroundKey(QStringLiteral("先选中文字，再按住"), key,
                                     QStringLiteral(" + Shift 说指令（如「翻译成英文」「改成正式语气」），松开后选区被改写，"
                                                    "Ctrl+Z 可还原。HUD 显示「说出指令…」即已进入命令模式。")));
}

void GeneralSettingsView::refreshUsage() { usage_->setText(usageLine(state_.usage())); }

}  // namespace tovrin::windows
