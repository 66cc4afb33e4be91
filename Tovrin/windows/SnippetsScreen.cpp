#include "windows/SnippetsScreen.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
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

// The body's tooltip: its first lines, short.
QString bodyTip(const std::string& body) {
  QString tip = leadOf(body, kBodyTipChars);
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
  r.title = QStringLiteral("「%1」").arg(leadOf(s.trigger, 400));
  r.caption = leadOf(s.body, kBodyRowChars);
  r.spoken = QStringLiteral("「%1」，%2").arg(leadOf(s.trigger, 60, true), leadOf(s.body, 40, true));
  r.captionLines = 2;
  r.captionTip = bodyTip(s.body);
  r.checkText = QStringLiteral("插入前确认");
  r.checkTip = QStringLiteral("开启后，口述触发词时会先请你确认，再插入映射的内容");
  r.checked = s.requireConfirm;
  return r;
}
}  // namespace

// ---- The long-text field

namespace {
constexpr int kContinuesLine = QTextFormat::UserProperty + 1;

bool isLineBreak(QChar c) {
  return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
}

// Where the piece of `line` starting at `from` ends: at most kChunk characters on, after
// a space or a wide (CJK) character near that point where there is one, never inside a
// surrogate pair.
qsizetype pieceEnd(QStringView line, qsizetype from) {
  const qsizetype limit = from + LongTextEdit::kChunk;
  if (line.size() <= limit) return line.size();
  for (qsizetype at = limit; at > limit - 200; --at) {
    const QChar c = line[at - 1];
    if (c.isSpace() || (c.unicode() >= 0x2E80 && !c.isSurrogate())) return at;
  }
  return line[limit - 1].isHighSurrogate() ? limit - 1 : limit;
}

QTextBlockFormat withoutMark(QTextBlockFormat format) {
  format.clearProperty(kContinuesLine);
  return format;
}
}  // namespace

LongTextEdit::LongTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

bool LongTextEdit::continuesLine(const QTextBlock& block) {
  return block.isValid() && block.previous().isValid() && block.blockFormat().boolProperty(kContinuesLine);
}

void LongTextEdit::insertTyped(QTextCursor& cursor, const QString& text) {
  const QTextBlockFormat real = withoutMark(cursor.blockFormat());
  QTextBlockFormat soft = real;
  soft.setProperty(kContinuesLine, true);
  // Short lines share a block, parted by line separators (what Shift+Enter types, read
  // back as line breaks too), up to about a piece's length: a megabyte of short lines is
  // a few hundred blocks, not a million. Runs of text that stay in one block go in with
  // one call; a new real block takes the format of the block it splits from.
  qsizetype blockLength = cursor.block().length() - 1;
  QString run;
  const auto flush = [&] {
    if (!run.isEmpty()) cursor.insertText(run);
    run.clear();
  };
  const auto newBlock = [&](const QTextBlockFormat& format) {
    flush();
    cursor.insertBlock(format);
    blockLength = 0;
  };
  const QStringView all(text);
  qsizetype start = 0;
  for (bool first = true;; first = false) {
    qsizetype end = start;
    while (end < all.size() && !isLineBreak(all[end])) ++end;
    const QStringView line = all.mid(start, end - start);
    if (!first) {
      if (blockLength + 1 + std::min<qsizetype>(line.size(), kChunk) <= kChunk) {
        run += QChar::LineSeparator;
        ++blockLength;
      } else {
        newBlock(real);
      }
    }
    qsizetype cut = pieceEnd(line, 0);
    run += line.mid(0, cut);
    blockLength += cut;
    for (qsizetype at = cut; at < line.size(); at = cut) {
      cut = pieceEnd(line, at);
      newBlock(soft);
      run += line.mid(at, cut - at);
      blockLength = cut - at;
    }
    if (end >= all.size()) break;
    // "\r\n" is one line break.
    const bool crlf = all[end] == QLatin1Char('\r') && end + 1 < all.size() && all[end + 1] == QLatin1Char('\n');
    start = end + (crlf ? 2 : 1);
  }
  flush();
}

void LongTextEdit::setTypedText(const QString& text) {
  QTextDocument* doc = document();
  doc->setUndoRedoEnabled(false);
  QTextCursor cursor(doc);
  // One edit: the layout hears of the change once, and lays out only the blocks it shows.
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  cursor.setBlockFormat(withoutMark(cursor.blockFormat()));
  insertTyped(cursor, text);
  cursor.endEditBlock();
  doc->setUndoRedoEnabled(true);
  setTextCursor(QTextCursor(doc));
}

QString LongTextEdit::textBetween(int from, int to) const {
  QString out;
  const QTextDocument* doc = document();
  for (QTextBlock block = doc->findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
    const int start = std::max(from, block.position());
    const int end = std::min(to, block.position() + block.length() - 1);
    if (block.position() > from && !continuesLine(block)) out += QLatin1Char('\n');
    if (end > start) out += block.text().mid(start - block.position(), end - start);
  }
  // Line separators (Shift+Enter) are line breaks in the stored text too.
  for (QChar& c : out)
    if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = QLatin1Char('\n');
  return out;
}

QString LongTextEdit::typedText() const {
  const QTextDocument* doc = document();
  return textBetween(0, doc->characterCount() - 1);
}

QMimeData* LongTextEdit::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  data->setText(textBetween(cursor.selectionStart(), cursor.selectionEnd()));
  return data;
}

void LongTextEdit::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || !source || !source->hasText()) return QPlainTextEdit::insertFromMimeData(source);
  QTextCursor cursor = textCursor();
  cursor.beginEditBlock();
  cursor.removeSelectedText();
  insertTyped(cursor, source->text());
  cursor.endEditBlock();
  setTextCursor(cursor);
  ensureCursorVisible();
}

void LongTextEdit::keyPressEvent(QKeyEvent* event) {
  if (isReadOnly()) return QPlainTextEdit::keyPressEvent(event);
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  QTextCursor cursor = textCursor();
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
    // A real line break: the new block must not take over a soft piece's mark.
    cursor.insertBlock(withoutMark(cursor.blockFormat()));
  } else if (key == Qt::Key_Backspace && mods == Qt::NoModifier && !cursor.hasSelection() &&
             cursor.atBlockStart() && continuesLine(cursor.block())) {
    while (cursor.atBlockStart() && continuesLine(cursor.block())) cursor.movePosition(QTextCursor::PreviousCharacter);
    cursor.deletePreviousChar();
  } else if (key == Qt::Key_Delete && mods == Qt::NoModifier && !cursor.hasSelection() && cursor.atBlockEnd() &&
             continuesLine(cursor.block().next())) {
    while (cursor.atBlockEnd() && continuesLine(cursor.block().next())) cursor.movePosition(QTextCursor::NextCharacter);
    cursor.deleteChar();
  } else {
    return QPlainTextEdit::keyPressEvent(event);
  }
  setTextCursor(cursor);
  ensureCursorVisible();
  event->accept();
}

// ---- The tab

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
  frame_.list->setAccessibleName(QStringLiteral("已保存的映射"));
  frame_.list->setKeysHelp(
      QStringLiteral("上下键选择映射，回车编辑，空格切换插入前确认，Delete 删除（可撤销，Ctrl+Z）"));
  frame_.editorSection->setObjectName(QStringLiteral("snippetEditorSection"));
  frame_.listSection->setObjectName(QStringLiteral("snippetListSection"));
  frame_.saveButton->setObjectName(QStringLiteral("saveSnippetButton"));
  QWidget* editor = frame_.editor;
  trigger_ = new QLineEdit(editor);
  trigger_->setObjectName(QStringLiteral("triggerField"));
  trigger_->setPlaceholderText(QStringLiteral("触发词（口述这个短语）"));
  trigger_->setMaxLength(kTriggerFieldCapacity);
  settingsFieldStyle(trigger_);
  // A paste longer than the field takes is cut at its capacity: say so, never cut silently.
  triggerLimitNote_ = makeNotice(
      QStringLiteral("触发词应是一句口述的短语；这个输入框最多容纳 %1 个字符，超出的部分没有填入。")
          .arg(kTriggerFieldCapacity),
      editor);
  triggerLimitNote_->setObjectName(QStringLiteral("triggerLimitNote"));
  triggerLimitNote_->hide();
  body_ = new LongTextEdit(editor);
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

  // The editor first, then the list, as they stand on the page.
  QWidget::setTabOrder(trigger_, body_);
  QWidget::setTabOrder(body_, requireConfirm_);
  QWidget::setTabOrder(requireConfirm_, frame_.saveButton);
  QWidget::setTabOrder(frame_.saveButton, frame_.list);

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
  s.body = body_->typedText().toStdString();
  s.requireConfirm = requireConfirm_->isChecked();
  s.enabled = true;  // saving from the editor switches a disabled snippet back on
  const bool added = !editingID_;
  clearEditor();
  // In place when the id is stored; appended under its old id when it was deleted meanwhile.
  store_.upsertSnippet(s);
  // A new snippet lands at the end of the list, maybe far out of sight: shown and marked.
  if (added) frame_.list->reveal(QString::fromStdString(s.id));
}

void SnippetsScreen::beginEdit(const std::string& id) {
  for (const Snippet& s : store_.payload().snippets) {
    if (s.id != id) continue;
    editingID_ = id;
    trigger_->setText(QString::fromStdString(s.trigger));
    body_->setTypedText(QString::fromStdString(s.body));
    requireConfirm_->setChecked(s.requireConfirm);
    refreshEditor();
    trigger_->setFocus();
    return;
  }
}

void SnippetsScreen::cancelEdit() { clearEditor(); }

void SnippetsScreen::deleteSnippet(const std::string& id) {
  const auto& snippets = store_.payload().snippets;
  const auto it = std::find_if(snippets.begin(), snippets.end(), [&](const Snippet& s) { return s.id == id; });
  if (editingID_ == id) clearEditor();
  if (it == snippets.end()) {
    store_.removeSnippet(id);
    return;
  }
  const Snippet removed = *it;
  const std::size_t position = std::size_t(it - snippets.begin());
  frame_.list->aboutToRemove(QString::fromStdString(id));
  store_.removeSnippet(id);
  frame_.undoBar->offer(QStringLiteral("已删除「%1」").arg(leadOf(removed.trigger, 60, true)), [this, removed, position] {
    store_.restoreSnippet(removed, position);
    frame_.list->reveal(QString::fromStdString(removed.id));
    frame_.list->setFocus(Qt::OtherFocusReason);
  });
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
