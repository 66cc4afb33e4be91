#include "windows/SnippetsScreen.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "desktop/BrandPalette.h"
#include "stores/DictionaryStore.h"
#include "windows/DictionaryScreen.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace {
constexpr int kBodyMinLines = 2;
constexpr int kBodyMaxLines = 4;
// Characters of a body that its row and its tooltip read.
constexpr int kBodyRowChars = 800;
constexpr int kBodyTipChars = 300;
constexpr int kBodyTipLines = 8;

// The body exactly as typed. QPlainTextEdit::toPlainText() turns no-break spaces into
// plain ones, which would change an address or a signature merely saved again; only
// the document's own block and line separators become line breaks here.
QString typedText(const QPlainTextEdit* field) {
  QString text = field->document()->toRawText();
  for (QChar& c : text)
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = QLatin1Char('\n');
  return text;
}

// The body's tooltip: its first lines, short.
QString bodyTip(const std::string& body) {
  QString tip = textExcerpt(body, kBodyTipChars);
  qsizetype at = -1;
  for (int line = 0; line < kBodyTipLines; ++line) {
    at = tip.indexOf(QLatin1Char('\n'), at + 1);
    if (at < 0) return tip;
  }
  return tip.left(at) + QStringLiteral("\n…");
}

DictionaryListRow snippetRow(const Snippet& s) {
  DictionaryListRow r;
  r.key = QString::fromStdString(s.id);
  r.title = QStringLiteral("「%1」").arg(textExcerpt(s.trigger, 400));
  r.caption = textExcerpt(s.body, kBodyRowChars);
  r.captionLines = 2;
  r.captionTip = bodyTip(s.body);
  r.checkText = QStringLiteral("插入前确认");
  r.checkTip = QStringLiteral("开启后，口述触发词时会先请你确认，再插入映射的内容");
  r.checked = s.requireConfirm;
  return r;
}
}  // namespace

SnippetsScreen::SnippetsScreen(app::AppState& state, QWidget* parent)
    : SnippetsScreen(state.dictionaryStore(), parent) {}

SnippetsScreen::SnippetsScreen(DictionaryStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("snippetsScreen"));
  frame_ = DictionaryTabFrame::build(
      this, store_,
      QStringLiteral("把一句触发词映射为一段完整信息：口述触发词，精确匹配后原样插入映射的内容（不经过 AI）。适合地址、签名、链接等高频信息。"),
      [this] { cancelEdit(); }, new DictionaryListView(QStringLiteral("arrow.left.arrow.right")),
      QStringLiteral("还没有映射。"), QStringLiteral("emptySnippetsRow"));
  frame_.list->setObjectName(QStringLiteral("snippetList"));
  frame_.editorSection->setObjectName(QStringLiteral("snippetEditorSection"));
  frame_.listSection->setObjectName(QStringLiteral("snippetListSection"));
  frame_.saveButton->setObjectName(QStringLiteral("saveSnippetButton"));
  QWidget* editor = frame_.editor;
  trigger_ = new QLineEdit(editor);
  trigger_->setObjectName(QStringLiteral("triggerField"));
  trigger_->setPlaceholderText(QStringLiteral("触发词（口述这个短语）"));
  trigger_->setMaxLength(kTriggerLimit);
  settingsFieldStyle(trigger_);
  // A paste longer than the field takes is cut at its limit: say so, never cut silently.
  triggerLimitNote_ = makeNotice(
      QStringLiteral("触发词最长 %1 个字符，已到上限：超出的部分没有填入。").arg(kTriggerLimit), editor);
  triggerLimitNote_->setObjectName(QStringLiteral("triggerLimitNote"));
  triggerLimitNote_->hide();
  body_ = new QPlainTextEdit(editor);
  body_->setObjectName(QStringLiteral("bodyField"));
  body_->setPlaceholderText(QStringLiteral("映射为（口述触发词后插入的完整内容）"));
  body_->setTabChangesFocus(true);
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  settingsFieldStyle(body_);
  requireConfirm_ = new QCheckBox(QStringLiteral("插入前需确认（适合地址等隐私内容）"), editor);
  requireConfirm_->setObjectName(QStringLiteral("requireConfirmSwitch"));
  frame_.addField(trigger_);
  frame_.addField(triggerLimitNote_);
  frame_.addField(body_);
  frame_.addField(requireConfirm_);

  connect(trigger_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  connect(body_, &QPlainTextEdit::textChanged, this, [this] { refreshEditor(); });
  // The wrapped line count changes with the text and with the width.
  connect(body_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fitBodyHeight(); });
  connect(frame_.saveButton, &QPushButton::clicked, this, &SnippetsScreen::save);
  connect(&store_, &DictionaryStore::payloadChanged, this, &SnippetsScreen::syncList);
  connect(frame_.list, &DictionaryListView::editRequested, this,
          [this](const QString& key) { beginEdit(key.toStdString()); });
  connect(frame_.list, &DictionaryListView::removeRequested, this,
          [this](const QString& key) { deleteSnippet(key.toStdString()); });
  connect(frame_.list, &DictionaryListView::checkToggled, this,
          [this](const QString& key, bool on) { setRequireConfirm(key.toStdString(), on); });

  refreshEditor();
  fitBodyHeight();
  syncList();
}

std::string SnippetsScreen::newSnippetID() { return "snip_" + Uuid::random().toString().substr(0, 8); }

void SnippetsScreen::save() {
  // Spaces count as typed; only an empty field blocks (the button is disabled then).
  if (trigger_->text().isEmpty() || body_->document()->isEmpty()) return;
  Snippet s;
  s.id = editingID_ ? *editingID_ : newSnippetID();
  s.trigger = trigger_->text().toStdString();
  s.body = typedText(body_).toStdString();
  s.requireConfirm = requireConfirm_->isChecked();
  s.enabled = true;  // saving from the editor switches a disabled snippet back on
  clearEditor();
  // In place when the id is stored; appended under its old id when it was deleted meanwhile.
  store_.upsertSnippet(s);
}

void SnippetsScreen::beginEdit(const std::string& id) {
  for (const Snippet& s : store_.payload().snippets) {
    if (s.id != id) continue;
    editingID_ = id;
    trigger_->setText(QString::fromStdString(s.trigger));
    body_->setPlainText(QString::fromStdString(s.body));
    requireConfirm_->setChecked(s.requireConfirm);
    refreshEditor();
    trigger_->setFocus();
    return;
  }
}

void SnippetsScreen::cancelEdit() { clearEditor(); }

void SnippetsScreen::deleteSnippet(const std::string& id) {
  if (editingID_ == id) clearEditor();
  store_.removeSnippet(id);
}

void SnippetsScreen::setRequireConfirm(const std::string& id, bool on) {
  // The editor is left alone, even when it holds this snippet: its own switch is what
  // a later save from the editor stores.
  for (const Snippet& s : store_.payload().snippets) {
    if (s.id != id) continue;
    Snippet copy = s;
    copy.requireConfirm = on;
    store_.upsertSnippet(copy);
    return;
  }
}

void SnippetsScreen::clearEditor() {
  editingID_.reset();
  trigger_->clear();
  body_->clear();
  requireConfirm_->setChecked(false);
  refreshEditor();
}

void SnippetsScreen::refreshEditor() {
  frame_.showMode(editingID_.has_value(), trigger_->text(), QStringLiteral("新建映射"), QStringLiteral("编辑映射"),
                  QStringLiteral("添加映射"));
  frame_.saveButton->setEnabled(!trigger_->text().isEmpty() && !body_->document()->isEmpty());
  triggerLimitNote_->setVisible(trigger_->text().size() >= trigger_->maxLength());
}

void SnippetsScreen::fitBodyHeight() {
  // The field grows with its (wrapped) lines from 2 to 4, then scrolls.
  const int lines = int(body_->document()->documentLayout()->documentSize().height());
  const int shown = std::clamp(lines, kBodyMinLines, kBodyMaxLines);
  // Everything around the text: the style sheet's border and padding (which the frame
  // takes off the contents rectangle), the document's own margin above and below, and
  // the one pixel the text edit keeps free below its last line before it scrolls.
  body_->ensurePolished();
  const int frame = body_->height() - body_->contentsRect().height();
  const int chrome = frame + 2 * int(std::ceil(body_->document()->documentMargin())) + 1;
  // A line of Chinese is as tall as the face that draws it, which may be a fallback
  // taller than the field's own font.
  QTextLayout probe(QStringLiteral("中Ag"), body_->font());
  probe.beginLayout();
  const QTextLine probeLine = probe.createLine();
  probe.endLayout();
  const int line = std::max(body_->fontMetrics().lineSpacing(), int(std::ceil(probeLine.height())));
  const int height = shown * line + chrome;
  if (body_->height() != height || body_->minimumHeight() != height) body_->setFixedHeight(height);
}

void SnippetsScreen::syncList() {
  const auto& snippets = store_.payload().snippets;
  std::vector<DictionaryListRow> rows;
  rows.reserve(snippets.size());
  for (const Snippet& s : snippets) rows.push_back(snippetRow(s));
  frame_.list->listModel()->sync(std::move(rows));
  frame_.showCount(QStringLiteral("已保存 "), snippets.size());
}

}  // namespace tovrin::windows
