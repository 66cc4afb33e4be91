#include "windows/ProvidersSettingsView.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionMenuItem>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "clients/QwenRealtimeWSSession.h"
#include "desktop/BrandPalette.h"
#include "windows/ProviderEditSheet.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace {

// Marks a menu action whose choice destroys something.
constexpr const char* kDestructive = "destructive";

// Draws a menu's destructive actions in red, as a destructive choice reads everywhere.
class DestructiveMenuStyle : public QProxyStyle {
 public:
  explicit DestructiveMenuStyle(QObject* owner) { setParent(owner); }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !item || !isDestructive(widget, item->text)) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    QStyleOptionMenuItem red(*item);
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
      red.palette.setColor(role, failureRed());
    QProxyStyle::drawControl(element, &red, painter, widget);
  }

 private:
  static bool isDestructive(const QWidget* menu, const QString& text) {
    if (!menu) return false;
    const QString label = text.section(QLatin1Char('\t'), 0, 0);
    for (const QAction* a : menu->actions())
      if (a->property(kDestructive).toBool() && a->text() == label) return true;
    return false;
  }
};

// The host, and its port unless that is the scheme's own: two local services on
// different ports must not read the same. Never a stored user name or password.
QString hostOf(const std::string& text) {
  QUrl url = QUrl(QString::fromStdString(text)).adjusted(QUrl::RemoveUserInfo);
  const int defaultPort = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
  if (url.port() == defaultPort) url.setPort(-1);
  return url.authority();
}

// A service saved without a name is named by its address, which may hold a password.
QString shownName(const LLMProviderConfig& entry) {
  return QString::fromStdString(entry.displayName == entry.baseURL ? withoutUserInfo(entry.displayName)
                                                                   : entry.displayName);
}

QString caption(const QString& model, const QString& host) { return model + QStringLiteral(" · ") + host; }

}  // namespace

ProvidersSettingsView::ProvidersSettingsView(app::AppState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("providersScreen"));
  FormPage* page = FormPage::fill(this);

  const QString keptAside = state_.providerStore().unreadableFileKeptAside();
  if (!keptAside.isEmpty()) {
    notice_ = makeNotice(QStringLiteral("原来的 providers.json 无法读取，已原样保留为 %1；下面是重新生成的默认服务。")
                             .arg(keptAside));
    page->addSection(notice_);
  }
  asr_ = new FormSection(QStringLiteral("语音识别"),
                         QStringLiteral("识别模型随下方 Provider 的 API Key 自动配置，无需单独填写。是否走流式由「通用 → "
                                        "实时流式识别」开关决定。"));
  asr_->setObjectName(QStringLiteral("asrSection"));
  page->addSection(asr_);
  llm_ = new FormSection(QStringLiteral("文本润色 · 命令模式（LLM）"),
                         QStringLiteral("你只需提供一把 API Key：Tovrin 会按场景自动组合调用识别与润色模型。默认阿里云百炼，"
                                        "可添加任何 OpenAI 兼容服务。"));
  llm_->setObjectName(QStringLiteral("llmSection"));
  page->addSection(llm_);

  connect(&state_.providerStore(), &ProviderStore::payloadChanged, this, &ProvidersSettingsView::rebuild);
  connect(&state_.settingsStore(), &SettingsStore::settingsChanged, this, &ProvidersSettingsView::rebuild);
  rebuild();
}

void ProvidersSettingsView::rebuild() {
  const ProviderStore& store = state_.providerStore();

  asr_->clearRows();
  {
    const auto asr = store.defaultASR();
    const QString model = asr ? QString::fromStdString(asr->model) : QStringLiteral("未配置");
    const QString host = asr ? hostOf(asr->baseURL) : QString();
    auto parts = makeListRow(new RowIcon(QStringLiteral("waveform"), brand::teal()),
                             QStringLiteral("语音识别 · 一次性"), new TagLabel(QStringLiteral("默认路径"), brand::accent()),
                             caption(model, host));
    parts.row->setObjectName(QStringLiteral("oneShotRow"));
    asr_->addRow(parts.row);
  }
  {
    const bool streaming = state_.settingsStore().settings().streamingEnabled;
    auto* tag = streaming ? new TagLabel(QStringLiteral("使用中"), brand::accent())
                          : new TagLabel(QStringLiteral("未启用"), secondaryTextColor());
    tag->setObjectName(QStringLiteral("realtimeTag"));
    auto parts = makeListRow(new RowIcon(QStringLiteral("dot.radiowaves.left.and.right"), brand::teal()),
                             QStringLiteral("语音识别 · 实时流式"), tag,
                             caption(QString::fromLatin1(app::AppState::kRealtimeModel),
                                     clients::realtime::productionEndpoint().host()));
    parts.row->setObjectName(QStringLiteral("realtimeRow"));
    asr_->addRow(parts.row);
  }

  llm_->clearRows();
  const auto& entries = store.payload().llm;
  if (entries.empty()) llm_->addRow(new EmptyRow(QStringLiteral("还没有配置模型服务，点下方添加。")));
  const auto def = store.defaultLLM();
  for (int i = 0; i < int(entries.size()); ++i) {
    const LLMProviderConfig& entry = entries[std::size_t(i)];
    const bool isDefault = def && def->id == entry.id;
    TagLabel* tag = nullptr;
    if (isDefault) {
      tag = new TagLabel(QStringLiteral("默认"), brand::accent());
      tag->setObjectName(QStringLiteral("defaultTag"));
    }
    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("rowMenuButton"));
    menuButton->setAutoRaise(true);
    menuButton->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    menuButton->setIcon(QIcon(icons::tinted(QStringLiteral("ellipsis.circle"), secondaryTextColor(), 17, devicePixelRatioF())));
    menuButton->setIconSize(QSize(17, 17));
    menuButton->setToolTip(QStringLiteral("更多操作"));
    menuButton->setAccessibleName(QStringLiteral("更多操作"));
    auto* menu = new QMenu(menuButton);
    menu->setObjectName(QStringLiteral("rowMenu"));
    const Uuid id = entry.id;
    if (!isDefault) {
      QAction* a = menu->addAction(QStringLiteral("设为默认"));
      a->setObjectName(QStringLiteral("setDefaultAction"));
      connect(a, &QAction::triggered, this, [this, id] { state_.providerStore().setDefaultLLM(id); });
    }
    QAction* edit = menu->addAction(QStringLiteral("编辑…"));
    edit->setObjectName(QStringLiteral("editAction"));
    connect(edit, &QAction::triggered, this, [this, i] { openEditor(i); });
    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("删除"));
    remove->setObjectName(QStringLiteral("deleteAction"));
    remove->setProperty(kDestructive, true);
    menu->setStyle(new DestructiveMenuStyle(menu));
    // Removing the entry rebuilds the list, which deletes this menu: do it once the
    // menu has returned.
    connect(remove, &QAction::triggered, this,
            [this, id] { QMetaObject::invokeMethod(this, [this, id] { state_.providerStore().removeLLM(id); }, Qt::QueuedConnection); },
            Qt::DirectConnection);
    // popup(), not the button's own menu mode: that one runs a nested event loop.
    connect(menuButton, &QToolButton::clicked, menu,
            [menuButton, menu] { menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height()))); });

    auto parts = makeListRow(new RowIcon(QStringLiteral("cpu"), brand::teal()), shownName(entry),
                             tag, caption(QString::fromStdString(entry.model), hostOf(entry.baseURL)), {menuButton});
    parts.row->setObjectName(QStringLiteral("llmRow%1").arg(i));
    llm_->addRow(parts.row);
  }
  auto* add = new QPushButton(QStringLiteral("添加 Provider…"));
  add->setObjectName(QStringLiteral("addProviderButton"));
  add->setFlat(true);
  add->setCursor(Qt::PointingHandCursor);
  add->setIcon(QIcon(icons::tinted(QStringLiteral("plus.circle.fill"), brand::accent(), 16, devicePixelRatioF())));
  add->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; padding: 3px 0; color: %1; }")
                         .arg(brand::accent().name()));
  connect(add, &QPushButton::clicked, this, [this] { openEditor(-1); });
  llm_->addRow(add);
}

void ProvidersSettingsView::openEditor(int index) {
  if (sheet_) {  // one sheet at a time; bring the open one forward
    sheet_->raise();
    sheet_->activateWindow();
    return;
  }
  std::optional<LLMProviderConfig> existing;
  const auto& entries = state_.providerStore().payload().llm;
  if (index >= 0) {
    if (index >= int(entries.size())) return;
    existing = entries[std::size_t(index)];
  }
  auto* sheet = new ProviderEditSheet(state_, existing, window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  sheet->open();
}

}  // namespace tovrin::windows
