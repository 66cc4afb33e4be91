#include "windows/SnippetsScreen.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextLayout>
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
const QString kEllipsis = QStringLiteral("…");

// The body exactly as typed. QPlainTextEdit::toPlainText() turns no-break spaces into
// plain ones, which would change an address or a signature merely saved again; only
// the document's own block and line separators become line breaks here.
QString typedText(const QPlainTextEdit* field) {
  QString text = field->document()->toRawText();
  for (QChar& c : text)
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = QLatin1Char('\n');
  return text;
}
}  // namespace

SnippetsScreen::SnippetsScreen(app::AppState& state, QWidget* parent)
    : SnippetsScreen(state.dictionaryStore(), parent) {}

SnippetsScreen::SnippetsScreen(DictionaryStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("snippetsScreen"));
  frame_ = DictionaryTabFrame::build(
      this, store_,
      QStringLiteral("把一句触发词映射为一段完整信息：口述触发词，精确匹配后原样插入映射的内容（不经过 AI）。适合地址、签名、链接等高频信息。"),
      [this] { cancelEdit(); });
  frame_.editorSection->setObjectName(QStringLiteral("snippetEditorSection"));
  frame_.listSection->setObjectName(QStringLiteral("snippetListSection"));
  frame_.saveButton->setObjectName(QStringLiteral("saveSnippetButton"));
  QWidget* editor = frame_.editor;
  trigger_ = new QLineEdit(editor);
  trigger_->setObjectName(QStringLiteral("triggerField"));
  trigger_->setPlaceholderText(QStringLiteral("触发词（口述这个短语）"));
  settingsFieldStyle(trigger_);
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
  frame_.addField(body_);
  frame_.addField(requireConfirm_);

  connect(trigger_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  connect(body_, &QPlainTextEdit::textChanged, this, [this] { refreshEditor(); });
  // The wrapped line count changes with the text and with the width.
  connect(body_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fitBodyHeight(); });
  connect(frame_.saveButton, &QPushButton::clicked, this, &SnippetsScreen::save);
  connect(&store_, &DictionaryStore::payloadChanged, this, &SnippetsScreen::rebuildList);

  refreshEditor();
  fitBodyHeight();
  rebuildList();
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

void SnippetsScreen::rebuildList() {
  const auto& snippets = store_.payload().snippets;
  if (!frame_.startList(QStringLiteral("已保存 "), snippets.size(), QStringLiteral("还没有映射。"),
                        QStringLiteral("emptySnippetsRow")))
    return;
  for (const Snippet& s : snippets) {
    const std::string id = s.id;
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("snippetRow"));
    row->setProperty("snippetID", QString::fromStdString(id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 3, 0, 3);
    h->setSpacing(12);
    h->addWidget(new RowIcon(QStringLiteral("arrow.left.arrow.right"), brand::teal(), row), 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // A long trigger is cut with "…" instead of pushing the row's buttons out of view.
    auto* title = new ElidedLabel(QStringLiteral("「%1」").arg(QString::fromStdString(s.trigger)), row);
    title->setObjectName(QStringLiteral("snippetTrigger"));
    title->setFont(textFont(TextStyle::Body, QFont::Medium));
    auto* body = new ClampedLabel(QString::fromStdString(s.body), 2, row);
    body->setObjectName(QStringLiteral("snippetBody"));
    text->addWidget(title);
    text->addWidget(body);
    h->addLayout(text, 1);

    auto* confirm = new QCheckBox(QStringLiteral("插入前确认"), row);
    confirm->setObjectName(QStringLiteral("rowConfirmCheck"));
    confirm->setFont(textFont(TextStyle::Caption));
    confirm->setToolTip(QStringLiteral("开启后，口述触发词时会先请你确认，再插入映射的内容"));
    confirm->setChecked(s.requireConfirm);
    // `clicked` only: the row is filled programmatically above and must not write.
    connect(confirm, &QCheckBox::clicked, this, [this, id](bool on) { setRequireConfirm(id, on); });
    QToolButton* edit = makeBorderlessButton(QStringLiteral("编辑"), TextStyle::Callout, row);
    edit->setObjectName(QStringLiteral("editSnippetButton"));
    connect(edit, &QToolButton::clicked, this, [this, id] { beginEdit(id); });
    QToolButton* del = makeDeleteButton(row);
    del->setObjectName(QStringLiteral("deleteSnippetButton"));
    connect(del, &QToolButton::clicked, this, [this, id] { deleteSnippet(id); });
    h->addWidget(confirm, 0, Qt::AlignVCenter);
    h->addWidget(edit, 0, Qt::AlignVCenter);
    h->addWidget(del, 0, Qt::AlignVCenter);
    frame_.listSection->addRow(row);
  }
}

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(std::max(1, maxLines)) {
  setFont(textFont(TextStyle::Caption));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setToolTip(text_);
}

QStringList ClampedLabel::layoutLines(int width, bool* cut) const {
  const QFontMetrics fm(font());
  width = std::max(width, fm.horizontalAdvance(kEllipsis) * 2);
  QStringList out;
  if (cut) *cut = false;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& para = paragraphs[p];
    QTextLayout layout(para, font());
    QList<QPair<int, int>> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    if (lines.isEmpty()) lines.append({0, 0});
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const bool more = i + 1 < lines.size() || p + 1 < paragraphs.size();
      if (out.size() == maxLines_ - 1 && more) {
        // The last line we may show: what is left of this paragraph, cut with "…".
        const QString rest = para.mid(lines[i].first);
        QString shown = fm.elidedText(rest, Qt::ElideRight, width - fm.horizontalAdvance(kEllipsis));
        if (!shown.endsWith(kEllipsis)) shown += kEllipsis;
        out << shown;
        if (cut) *cut = true;
        return out;
      }
      out << para.mid(lines[i].first, lines[i].second);
    }
  }
  return out;
}

int ClampedLabel::shownLines() const { return int(layoutLines(width(), nullptr).size()); }

int ClampedLabel::heightForWidth(int width) const {
  return int(layoutLines(width, nullptr).size()) * fontMetrics().lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
  const int w = std::min(fontMetrics().horizontalAdvance(text_.section(QLatin1Char('\n'), 0, 0)), 360);
  return {std::max(w, 40), heightForWidth(std::max(w, 40))};
}

QSize ClampedLabel::minimumSizeHint() const { return {40, fontMetrics().lineSpacing()}; }

void ClampedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(secondaryTextColor());
  const QFontMetrics fm(font());
  int y = fm.ascent();
  for (const QString& line : layoutLines(width(), nullptr)) {
    p.drawText(0, y, line);
    y += fm.lineSpacing();
  }
}

}  // namespace tovrin::windows
