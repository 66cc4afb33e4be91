#include "windows/DictionaryScreen.h"

#include <QFileInfo>
#include <QHBoxLayout>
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

DictionaryTabFrame DictionaryTabFrame::build(QWidget* tab, const DictionaryStore& store, const QString& footer,
                                             std::function<void()> cancel) {
  DictionaryTabFrame f;
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new FormPage(tab);
  outer->addWidget(page);
  if (QWidget* notice = makeDictionaryFileNotice(store, page)) page->addSection(notice);

  f.editorSection = new FormSection(QStringLiteral(" "), footer, page);  // the header follows the mode
  f.editor = new QWidget;
  f.column = new QVBoxLayout(f.editor);
  f.column->setSpacing(8);
  f.banner = editingBanner(QString(), std::move(cancel), f.editor);
  f.saveButton = new BrandButton(QString(), true, f.editor);
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(f.saveButton);
  f.column->addWidget(f.banner);
  f.column->addLayout(saveRow);
  f.editorSection->addRow(f.editor);
  page->addSection(f.editorSection);

  f.listSection = new FormSection(QStringLiteral(" "), QString(), page);  // the count follows the list
  page->addSection(f.listSection);
  return f;
}

void DictionaryTabFrame::addField(QWidget* field) {
  field->setParent(editor);
  column->insertWidget(column->count() - 1, field);
}

void DictionaryTabFrame::showMode(bool editing, const QString& liveText, const QString& addHeader,
                                  const QString& editHeader, const QString& addLabel) {
  editorSection->headerLabel()->setText(editing ? editHeader : addHeader);
  banner->setVisible(editing);
  banner->setEditedText(liveText);
  saveButton->setText(editing ? QStringLiteral("保存修改") : addLabel);
}

bool DictionaryTabFrame::startList(const QString& countPrefix, std::size_t count, const QString& emptyText,
                                   const QString& emptyName) {
  listSection->headerLabel()->setText(QStringLiteral("%1%2 条").arg(countPrefix).arg(qulonglong(count)));
  listSection->clearRows();
  if (count > 0) return true;
  auto* empty = new EmptyRow(emptyText);
  empty->setObjectName(emptyName);
  listSection->addRow(empty);
  return false;
}

DictionaryScreen::DictionaryScreen(app::AppState& state, QWidget* parent)
    : DictionaryScreen(state.dictionaryStore(), parent) {}

DictionaryScreen::DictionaryScreen(DictionaryStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("dictionaryScreen"));
  frame_ = DictionaryTabFrame::build(
      this, store_, QStringLiteral("加入你的专有名词与常见误听拼写。识别时作为热词提示，润色时纠正音近词。"),
      [this] { cancelEdit(); });
  frame_.editorSection->setObjectName(QStringLiteral("entryEditorSection"));
  frame_.listSection->setObjectName(QStringLiteral("entryListSection"));
  frame_.saveButton->setObjectName(QStringLiteral("saveEntryButton"));
  canonical_ = new QLineEdit;
  canonical_->setObjectName(QStringLiteral("canonicalField"));
  canonical_->setPlaceholderText(QStringLiteral("规范词，如 Tovrin"));
  aliases_ = new QLineEdit;
  aliases_->setObjectName(QStringLiteral("aliasesField"));
  aliases_->setPlaceholderText(QStringLiteral("别名（逗号分隔），如 tovin, tobrin"));
  for (QLineEdit* field : {canonical_, aliases_}) {
    frame_.addField(field);
    settingsFieldStyle(field);
  }

  connect(canonical_, &QLineEdit::textChanged, this, [this] { refreshEditor(); });
  connect(frame_.saveButton, &QPushButton::clicked, this, &DictionaryScreen::save);
  connect(&store_, &DictionaryStore::payloadChanged, this, &DictionaryScreen::rebuildList);

  refreshEditor();
  rebuildList();
}

std::vector<std::string> DictionaryScreen::parseAliases(const QString& text) {
  static const QRegularExpression commas(QStringLiteral("[,\uFF0C]"));
  std::vector<std::string> out;
  for (const QString& raw : text.split(commas, Qt::SkipEmptyParts)) {
    // Spaces and tabs only: a line break inside an alias is kept as typed.
    const QString piece = trimSpacesAndTabs(raw);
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

void DictionaryScreen::clearEditor() {
  editingID_.reset();
  canonical_->clear();
  aliases_->clear();
  refreshEditor();
}

void DictionaryScreen::refreshEditor() {
  frame_.showMode(editingID_.has_value(), canonical_->text(), QStringLiteral("添加热词"), QStringLiteral("编辑热词"),
                  QStringLiteral("添加热词"));
  // A word of spaces counts as typed.
  frame_.saveButton->setEnabled(!canonical_->text().isEmpty());
}

void DictionaryScreen::rebuildList() {
  const auto& entries = store_.payload().entries;
  if (!frame_.startList(QStringLiteral("已收录 "), entries.size(), QStringLiteral("还没有热词。"),
                        QStringLiteral("emptyEntriesRow")))
    return;
  for (const DictionaryEntry& e : entries) {
    const Uuid id = e.id;
    QList<QWidget*> trailing;
    if (e.autoLearned) {
      auto* tag = new TagLabel(QStringLiteral("自动学习"), secondaryTextColor());
      tag->setObjectName(QStringLiteral("autoLearnedTag"));
      trailing << tag;
    }
    QToolButton* edit = makeBorderlessButton(QStringLiteral("编辑"), TextStyle::Callout);
    edit->setObjectName(QStringLiteral("editEntryButton"));
    connect(edit, &QToolButton::clicked, this, [this, id] { beginEdit(id); });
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
    // A long word may be cut at the row's edge, but never pushes its buttons out of view.
    parts.title->setMinimumWidth(1);
    parts.title->setToolTip(parts.title->text());
    parts.row->setObjectName(QStringLiteral("entryRow"));
    parts.row->setProperty("entryID", QString::fromStdString(id.toString()));
    frame_.listSection->addRow(parts.row);
  }
}

}  // namespace tovrin::windows
