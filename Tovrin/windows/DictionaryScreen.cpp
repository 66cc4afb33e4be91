#include "windows/DictionaryScreen.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "desktop/BrandPalette.h"
#include "stores/DictionaryStore.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

QWidget* makeDictionaryFileNotice(const DictionaryStore& store, QWidget* parent) {
  const QString kept = store.unreadableFileKeptAside();
  if (kept.isEmpty()) return nullptr;
  QWidget* notice = makeNotice(
      QStringLiteral("dictionary.json 无法读取，已原样另存为「%1」。这里从空白开始，新的修改会写入新的 dictionary.json。")
          .arg(QFileInfo(kept).fileName()),
      parent);
  notice->setObjectName(QStringLiteral("dictionaryFileNotice"));
  return notice;
}

DictionaryScreen::DictionaryScreen(app::AppState& state, QWidget* parent)
    : DictionaryScreen(state.dictionaryStore(), parent) {}

DictionaryScreen::DictionaryScreen(DictionaryStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("dictionaryScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new FormPage(this);
  outer->addWidget(page);

  if (QWidget* notice = makeDictionaryFileNotice(store_, page)) page->addSection(notice);

  editorSection_ = new FormSection(QStringLiteral("添加热词"),
                                   QStringLiteral("加入你的专有名词与常见误听拼写。识别时作为热词提示，润色时纠正音近词。"),
                                   page);
  editorSection_->setObjectName(QStringLiteral("entryEditorSection"));
  auto* editor = new QWidget;
  auto* column = new QVBoxLayout(editor);
  column->setSpacing(8);
  banner_ = editingBanner(QString(), [this] { cancelEdit(); }, editor);
  canonical_ = new QLineEdit(editor);
  canonical_->setObjectName(QStringLiteral("canonicalField"));
  canonical_->setPlaceholderText(QStringLiteral("规范词，如 Tovrin"));
  settingsFieldStyle(canonical_);
  aliases_ = new QLineEdit(editor);
  aliases_->setObjectName(QStringLiteral("aliasesField"));
  aliases_->setPlaceholderText(QStringLiteral("别名（逗号分隔），如 tovin, tobrin"));
  settingsFieldStyle(aliases_);
  saveButton_ = new BrandButton(QStringLiteral("添加热词"), true, editor);
  saveButton_->setObjectName(QStringLiteral("saveEntryButton"));
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(saveButton_);
  column->addWidget(banner_);
  column->addWidget(canonical_);
  column->addWidget(aliases_);
  column->addLayout(saveRow);
  editorSection_->addRow(editor);
  page->addSection(editorSection_);

  listSection_ = new FormSection(QStringLiteral(" "), QString(), page);  // the count is set by rebuildList
  listSection_->setObjectName(QStringLiteral("entryListSection"));
  page->addSection(listSection_);

  connect(canonical_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  connect(saveButton_, &QPushButton::clicked, this, &DictionaryScreen::save);
  connect(&store_, &DictionaryStore::payloadChanged, this, &DictionaryScreen::rebuildList);

  refreshEditor();
  rebuildList();
}

std::vector<std::string> DictionaryScreen::parseAliases(const QString& text) {
  static const QRegularExpression commas(QStringLiteral("[,\uFF0C]"));
  std::vector<std::string> out;
  for (QString piece : text.split(commas, Qt::SkipEmptyParts)) {
    // Spaces and tabs only: a line break inside an alias is kept as typed.
    qsizetype begin = 0, end = piece.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(piece[begin])) ++begin;
    while (end > begin && blank(piece[end - 1])) --end;
    piece = piece.mid(begin, end - begin);
    if (!piece.isEmpty()) out.push_back(piece.toStdString());
  }
  return out;
}

void DictionaryScreen::save() {
  const QString canonical = canonical_->text();
  if (canonical.isEmpty()) return;  // the button is disabled then; a shortcut must not add an empty word
  const std::vector<std::string> aliases = parseAliases(aliases_->text());
  const auto& entries = store_.payload().entries;
  const auto existing = editingID_ ? std::find_if(entries.begin(), entries.end(),
                                                  [&](const DictionaryEntry& e) { return e.id == *editingID_; })
                                   : entries.end();
  // Read everything before the store is touched: its change signal rebuilds the rows.
  if (existing != entries.end()) {
    DictionaryEntry updated = *existing;
    updated.canonical = canonical.toStdString();
    updated.aliases = aliases;
    clearEditor();
    store_.updateEntry(updated);
  } else {
    // Not editing, or the entry was removed meanwhile: the text becomes a new word.
    DictionaryEntry added;
    added.id = Uuid::random();
    added.canonical = canonical.toStdString();
    added.aliases = aliases;
    added.pinned = true;
    added.autoLearned = false;
    added.hitCount = 0;
    clearEditor();
    store_.addEntry(added);
  }
}

void DictionaryScreen::beginEdit(const Uuid& id) {
  for (const DictionaryEntry& e : store_.payload().entries) {
    if (e.id != id) continue;
    editingID_ = id;
    QStringList aliases;
    for (const auto& a : e.aliases) aliases << QString::fromStdString(a);
    canonical_->setText(QString::fromStdString(e.canonical));
    aliases_->setText(aliases.join(QStringLiteral(", ")));
    refreshEditor();
    canonical_->setFocus();
    return;
  }
}

void DictionaryScreen::cancelEdit() { clearEditor(); }

void DictionaryScreen::deleteEntry(const Uuid& id) {
  if (editingID_ == id) clearEditor();
  store_.removeEntry(id);
}

void DictionaryScreen::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) clearEditor();
}

void DictionaryScreen::clearEditor() {
  editingID_.reset();
  canonical_->clear();
  aliases_->clear();
  refreshEditor();
}

void DictionaryScreen::refreshEditor() {
  const bool editing = editingID_.has_value();
  editorSection_->headerLabel()->setText(editing ? QStringLiteral("编辑热词") : QStringLiteral("添加热词"));
  banner_->setVisible(editing);
  banner_->setEditedText(canonical_->text());
  saveButton_->setText(editing ? QStringLiteral("保存修改") : QStringLiteral("添加热词"));
  // A word of spaces counts as typed.
  saveButton_->setEnabled(!canonical_->text().isEmpty());
}

void DictionaryScreen::rebuildList() {
  const auto& entries = store_.payload().entries;
  listSection_->headerLabel()->setText(QStringLiteral("已收录 %1 条").arg(qlonglong(entries.size())));
  listSection_->clearRows();
  if (entries.empty()) {
    auto* empty = new EmptyRow(QStringLiteral("还没有热词。"));
    empty->setObjectName(QStringLiteral("emptyEntriesRow"));
    listSection_->addRow(empty);
    return;
  }
  for (const DictionaryEntry& e : entries) {
    const Uuid id = e.id;
    QList<QWidget*> trailing;
    if (e.autoLearned) {
      auto* tag = new TagLabel(QStringLiteral("自动学习"), secondaryTextColor());
      tag->setObjectName(QStringLiteral("autoLearnedTag"));
      trailing << tag;
    }
    auto* edit = new QPushButton(QStringLiteral("编辑"));
    edit->setObjectName(QStringLiteral("editEntryButton"));
    edit->setFlat(true);
    edit->setFont(textFont(TextStyle::Callout));
    connect(edit, &QPushButton::clicked, this, [this, id] { beginEdit(id); });
    QToolButton* del = makeDeleteButton();
    del->setObjectName(QStringLiteral("deleteEntryButton"));
    connect(del, &QToolButton::clicked, this, [this, id] { deleteEntry(id); });
    trailing << edit << del;

    QStringList aliases;
    for (const auto& a : e.aliases) aliases << QString::fromStdString(a);
    const QString caption = aliases.isEmpty() ? QString() : QStringLiteral("别名：") + aliases.join(QStringLiteral("、"));
    ListRowParts parts = makeListRow(new RowIcon(QStringLiteral("character.book.closed"), brand::teal()),
                                     QString::fromStdString(e.canonical), nullptr, caption, trailing);
    parts.caption->setVisible(!caption.isEmpty());
    parts.row->setObjectName(QStringLiteral("entryRow"));
    parts.row->setProperty("entryID", QString::fromStdString(id.toString()));
    listSection_->addRow(parts.row);
  }
}

}  // namespace tovrin::windows
