#include "windows/HistoryWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

#include "app/AppState.h"
#include "desktop/BrandPalette.h"
#include "stores/HistoryStore.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {

namespace brand = desktop::brand;

namespace {

QString idString(const Uuid& id) { return QString::fromStdString(id.toString()); }

QString timeOfDay(std::chrono::system_clock::time_point date) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromSecsSinceEpoch(secs).toLocalTime().time(), QLocale::ShortFormat);
}

QLabel* captionLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(textFont(style));
  setTextColor(l, secondaryTextColor());
  return l;
}

QToolButton* linkButton(const QString& text, const char* name, QWidget* parent) {
  QToolButton* b = makeBorderlessButton(text, TextStyle::Caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// The provenance word in the ordinary text colour on a capsule of the badge colour at 18 %.
class BadgeLabel : public QLabel {
 public:
  BadgeLabel(const ProvenanceBadge& badge, QWidget* parent) : QLabel(badge.word, parent), color_(badge.color) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(TextStyle::Caption2));
    setContentsMargins(5, 1, 5, 1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    fill.setAlphaF(0.18f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const QRectF r(rect());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.end();
    QLabel::paintEvent(event);
  }

 private:
  QColor color_;
};

// Plain text the user can select with the mouse. The selecting machinery (a text
// document behind the label, laid out again at every size query) is made when the
// pointer first comes over the label: a list of 200 rows would otherwise lay out some
// 300 documents whenever the list changes.
class SelectableText : public QLabel {
 public:
  SelectableText(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setCursor(Qt::IBeamCursor);
    // A text with nowhere to wrap (a link) is cut at the row's edge rather than widening
    // the list past the window.
    setMinimumWidth(1);
  }

  // A wrapped label lays its text out afresh at every height query, and a list of 200
  // rows asks each of them whenever any row changes, at the row's width and (for the
  // scroll area's minimum size) at the narrowest one, where every character is a line.
  // The text never changes after the row is made, so the answers for the last two
  // widths are kept until the font changes.
  int heightForWidth(int width) const override {
    for (const Hfw& h : hfw_)
      if (h.width == width) return h.height;
    Hfw& slot = hfw_[nextHfw_];
    nextHfw_ = 1 - nextHfw_;
    slot = {width, QLabel::heightForWidth(width)};
    return slot.height;
  }

 protected:
  void enterEvent(QEnterEvent* event) override {
    // (A label starts with links clickable, which plain text leaves without effect.)
    if (!(textInteractionFlags() & Qt::TextSelectableByMouse)) {
      setTextInteractionFlags(textInteractionFlags() | Qt::TextSelectableByMouse);
      // A selectable label measures through its text document, which may break lines
      // apart from the plain layout measured so far: those answers no longer hold.
      hfw_ = {};
      updateGeometry();
    }
    QLabel::enterEvent(event);
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) hfw_ = {};
    QLabel::changeEvent(event);
  }

 private:
  struct Hfw {
    int width = -1;
    int height = 0;
  };
  mutable std::array<Hfw, 2> hfw_{};
  mutable int nextHfw_ = 0;
};

}  // namespace

ProvenanceBadge provenanceBadge(const CleanupProvenance& p) {
  const QColor gray(0x8E, 0x8E, 0x93);
  if (p.is<CleanupProvenance::Cleaned>()) return {QStringLiteral("润色"), brand::accent()};
  if (p.is<CleanupProvenance::SkippedHeuristic>()) return {QStringLiteral("直出"), gray};
  if (p.is<CleanupProvenance::SkippedAppRule>()) return {QStringLiteral("应用跳过"), gray};
  if (p.is<CleanupProvenance::Disabled>()) return {QStringLiteral("润色关"), gray};
  if (p.is<CleanupProvenance::Noop>()) return {QStringLiteral("空"), gray};
  return {QStringLiteral("原文回退"), QColor(0xFF, 0x95, 0x00)};  // any raw fallback, whatever the reason
}

bool historyMatches(const TranscriptRecord& record, const QString& search) {
  if (search.isEmpty()) return true;
  // Lower-cased by the user's locale (a Turkish İ/i pairs as Turkish readers expect).
  const QLocale locale;
  const QString needle = locale.toLower(search);
  return locale.toLower(QString::fromStdString(record.final)).contains(needle) ||
         locale.toLower(QString::fromStdString(record.raw)).contains(needle);
}

HistoryView::HistoryView(app::AppState& state, HistoryWindowController* refresh, QWidget* parent)
    : HistoryView(
          state.history(), [&state](const QString& before, const QString& after) { state.learnFromEdit(before, after); },
          refresh, parent) {}

HistoryView::HistoryView(HistoryStore& history, Learn learn, HistoryWindowController* refresh, QWidget* parent)
    : QWidget(parent), history_(history), learn_(std::move(learn)) {
  setObjectName(QStringLiteral("historyView"));
  setMinimumSize(560, 480);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("最近听写"), this);
  title->setFont(textFont(TextStyle::Headline));
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("historySearch"));
  search_->setPlaceholderText(QStringLiteral("搜索"));
  search_->setFixedWidth(180);
  search_->setClearButtonEnabled(true);
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(search_);
  column->addLayout(header);
  column->addWidget(captionLabel(QStringLiteral("编辑某条的文字后，Tovrin 会学习常见的纠正（例如把误听的词加入词典）。"),
                                 TextStyle::Caption, this));

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("historyList"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rowsHost_ = new QWidget;
  rows_ = new QVBoxLayout(rowsHost_);
  rows_->setContentsMargins(8, 4, 8, 4);
  rows_->setSpacing(0);
  // Said in the list's place when a search matches none of the records listed.
  noMatch_ = new QLabel(rowsHost_);
  noMatch_->setObjectName(QStringLiteral("historyNoMatch"));
  noMatch_->setTextFormat(Qt::PlainText);
  noMatch_->setWordWrap(true);
  noMatch_->setAlignment(Qt::AlignCenter);
  noMatch_->setContentsMargins(0, 24, 0, 24);
  setTextColor(noMatch_, secondaryTextColor());
  noMatch_->hide();
  rows_->addWidget(noMatch_);  // rows go before it
  rows_->addStretch(1);
  scroll->setWidget(rowsHost_);
  column->addWidget(scroll, 1);

  connect(search_, &QLineEdit::textChanged, this, [this] { applySearch(); });
  if (refresh) connect(refresh, &HistoryWindowController::historyRefresh, this, &HistoryView::reload);
}

void HistoryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) reload();
}

void HistoryView::reload() {
  ++loads_;
  std::vector<TranscriptRecord> fresh = history_.recent(kLimit);
  std::reverse(fresh.begin(), fresh.end());
  showRecords(std::move(fresh));
}

std::vector<TranscriptRecord> HistoryView::filtered() const {
  std::vector<TranscriptRecord> out;
  const QString s = search_->text();
  for (const auto& r : records_)
    if (historyMatches(r, s)) out.push_back(r);
  return out;
}

void HistoryView::beginEdit(const Uuid& id) {
  finishRows();
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const TranscriptRecord& r) { return r.id == id; });
  if (it == records_.end()) return;
  editing_ = id;
  editText_ = QString::fromStdString(it->final);
  refreshEditors();
  if (auto* field = rowsHost_->findChild<QLineEdit*>(QStringLiteral("historyEditField"))) field->setFocus();
}

void HistoryView::saveEdit(const Uuid& id) {
  const QString after = editText_.trimmed();
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const TranscriptRecord& r) { return r.id == id; });
  if (it != records_.end()) {
    const QString before = QString::fromStdString(it->final);
    if (!after.isEmpty() && after != before) {
      // Learning first: it works from the text as it was, whether or not the record is
      // still in the file.
      if (learn_) learn_(before, after);
      if (history_.updateFinal(id, after.toStdString())) {
        // The file now holds what the list holds but this one text: show that rather
        // than reading the whole history again.
        std::vector<TranscriptRecord> fresh = records_;
        fresh[std::size_t(it - records_.begin())].final = after.toStdString();
        editing_.reset();
        showRecords(std::move(fresh));
        return;
      }
    }
  }
  editing_.reset();
  reload();
}

void HistoryView::cancelEdit() {
  // The typed text stays until the next edit starts.
  editing_.reset();
  refreshEditors();
}

void HistoryView::copyFinal(const Uuid& id) {
  for (const auto& r : records_) {
    if (r.id != id) continue;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(r.final));
    return;
  }
}

void HistoryView::showRecords(std::vector<TranscriptRecord> fresh) {
  finishRows();  // every record is matched against a row
  if (shown_.empty() && fresh.size() > kFirstRows) {
    // A full list is made a batch at a time: the window paints and answers after the
    // first rows instead of after all 200.
    records_ = std::move(fresh);
    makeMoreRows(kFirstRows);
    refreshNoMatch();
    return;
  }
  // A row is made again only when its record or its editor changed: a refresh that
  // brings one new dictation makes one row, a save remakes the saved one.
  std::unordered_map<Uuid, std::size_t> before;
  for (std::size_t i = 0; i < records_.size(); ++i) before.emplace(records_[i].id, i);
  std::vector<bool> kept(shown_.size(), false);
  std::vector<ShownRow> next;
  next.reserve(fresh.size());
  for (const TranscriptRecord& r : fresh) {
    const bool editor = editing_ == r.id;
    const auto it = before.find(r.id);
    if (it != before.end() && !kept[it->second] && shown_[it->second].editor == editor && records_[it->second] == r) {
      kept[it->second] = true;
      next.push_back(shown_[it->second]);
    } else {
      next.push_back({makeRow(r), editor});
    }
  }
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (!kept[i]) retireRow(shown_[i].widget);
  // Only rows out of place move (the layout's last item is the stretch).
  for (std::size_t i = 0; i < next.size(); ++i) {
    QWidget* w = next[i].widget;
    QLayoutItem* at = int(i) < rows_->count() ? rows_->itemAt(int(i)) : nullptr;
    if (at && at->widget() == w) continue;
    rows_->removeWidget(w);
    rows_->insertWidget(int(i), w);
  }
  records_ = std::move(fresh);
  shown_ = std::move(next);
  applySearch();
}

void HistoryView::makeMoreRows(std::size_t count) {
  const QString s = search_->text();
  const std::size_t end = std::min(records_.size(), shown_.size() + count);
  for (std::size_t i = shown_.size(); i < end; ++i) {
    QWidget* row = makeRow(records_[i]);
    rows_->insertWidget(int(i), row);
    shown_.push_back({row, editing_ == records_[i].id});
    row->setVisible(historyMatches(records_[i], s));
  }
  if (shown_.size() < records_.size() && !moreScheduled_) {
    moreScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      moreScheduled_ = false;
      makeMoreRows(kLaterRows);
    });
  }
}

void HistoryView::finishRows() {
  if (shown_.size() < records_.size()) makeMoreRows(records_.size());
}

void HistoryView::refreshEditors() {
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const bool editor = editing_ == records_[i].id;
    if (shown_[i].editor == editor) continue;
    QWidget* row = makeRow(records_[i]);
    delete rows_->replaceWidget(shown_[i].widget, row);
    retireRow(shown_[i].widget);
    shown_[i] = {row, editor};
    row->setVisible(historyMatches(records_[i], search_->text()));
  }
}

void HistoryView::retireRow(QWidget* row) {
  rows_->removeWidget(row);
  row->hide();
  row->deleteLater();  // the clicked button may be in it
}

void HistoryView::applySearch() {
  // The rows stand in the order of `records_` (the layout's last items are the no-match
  // line and the stretch). Hiding a row is cheap; bringing one back costs its layout, so
  // past the first screenful they come back a batch per turn of the event loop, as they
  // were first made.
  const QString s = search_->text();
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (!historyMatches(records_[i], s)) shown_[i].widget->hide();
  revealMatches(kFirstRows);
  refreshNoMatch();
}

void HistoryView::revealMatches(std::size_t count) {
  const QString s = search_->text();
  std::size_t i = 0;
  for (; i < shown_.size() && count > 0; ++i) {
    QWidget* row = shown_[i].widget;
    if (row->isHidden() && historyMatches(records_[i], s)) {
      row->show();
      --count;
    }
  }
  bool more = false;
  for (; i < shown_.size() && !more; ++i) more = shown_[i].widget->isHidden() && historyMatches(records_[i], s);
  if (more && !revealScheduled_) {
    revealScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      revealScheduled_ = false;
      revealMatches(kLaterRows);
    });
  }
}

bool HistoryView::rowsComplete() const {
  if (shown_.size() != records_.size()) return false;
  const QString s = search_->text();
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (shown_[i].widget->isHidden() && historyMatches(records_[i], s)) return false;
  return true;
}

QString HistoryView::noMatchText(const QString& search, std::size_t listed) {
  return QStringLiteral("最近 %1 条记录中没有包含「%2」的内容").arg(qulonglong(listed)).arg(search);
}

void HistoryView::refreshNoMatch() {
  // Over every record listed, rows still to be made included.
  const QString s = search_->text();
  const bool none = !s.isEmpty() && !records_.empty() &&
                    std::none_of(records_.begin(), records_.end(), [&](const TranscriptRecord& r) { return historyMatches(r, s); });
  if (none) noMatch_->setText(noMatchText(s, records_.size()));
  noMatch_->setVisible(none);
}

QWidget* HistoryView::makeRow(const TranscriptRecord& r) {
  const Uuid id = r.id;
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("historyRow"));
  row->setProperty("recordID", idString(id));
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(4);

  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  QLabel* time = captionLabel(timeOfDay(r.date), TextStyle::Caption, row);
  time->setObjectName(QStringLiteral("historyTime"));
  auto* badge = new BadgeLabel(provenanceBadge(r.provenance), row);
  badge->setObjectName(QStringLiteral("historyBadge"));
  QLabel* total = captionLabel(QStringLiteral("%1ms").arg(qlonglong(r.timings.totalMS())), TextStyle::Caption2, row);
  total->setObjectName(QStringLiteral("historyTotal"));
  header->addWidget(time);
  header->addWidget(badge);
  header->addStretch(1);
  header->addWidget(total);
  column->addLayout(header);

  const bool editing = editing_ == id;
  if (editing) {
    auto* editor = new QHBoxLayout;
    auto* field = new QLineEdit(editText_, row);
    field->setObjectName(QStringLiteral("historyEditField"));
    auto* save = new QPushButton(QStringLiteral("保存"), row);
    save->setObjectName(QStringLiteral("historySaveButton"));
    save->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), row);
    cancel->setObjectName(QStringLiteral("historyCancelButton"));
    cancel->setAutoDefault(false);
    connect(field, &QLineEdit::textChanged, this, [this](const QString& t) { editText_ = t; });
    connect(save, &QPushButton::clicked, this, [this, id] { saveEdit(id); });
    connect(cancel, &QPushButton::clicked, this, [this] { cancelEdit(); });
    editor->addWidget(field, 1);
    editor->addWidget(save);
    editor->addWidget(cancel);
    column->addLayout(editor);
  } else {
    auto* final = new SelectableText(QString::fromStdString(r.final), row);
    final->setObjectName(QStringLiteral("historyFinal"));
    final->setFont(textFont(TextStyle::Body));
    column->addWidget(final);
    if (r.raw != r.final) {
      auto* raw = new SelectableText(QStringLiteral("原文：") + QString::fromStdString(r.raw), row);
      raw->setObjectName(QStringLiteral("historyRaw"));
      raw->setFont(textFont(TextStyle::Caption));
      setTextColor(raw, secondaryTextColor());
      column->addWidget(raw);
    }
  }

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  QToolButton* copy = linkButton(QStringLiteral("复制"), "historyCopyButton", row);
  connect(copy, &QToolButton::clicked, this, [this, id] { copyFinal(id); });
  actions->addWidget(copy);
  if (!editing) {
    QToolButton* edit = linkButton(QStringLiteral("编辑"), "historyEditButton", row);
    connect(edit, &QToolButton::clicked, this, [this, id] { beginEdit(id); });
    actions->addWidget(edit);
  }
  actions->addStretch(1);
  column->addLayout(actions);
  return row;
}

HistoryWindowController::HistoryWindowController(QObject* parent) : QObject(parent) {}

HistoryWindowController::~HistoryWindowController() { delete window_.data(); }

HistoryWindowController& HistoryWindowController::shared() {
  // Never destroyed; its window goes before the application object does.
  static HistoryWindowController* controller = [] {
    auto* c = new HistoryWindowController;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, c, [c] { delete c->window_.data(); });
    return c;
  }();
  return *controller;
}

void HistoryWindowController::show(app::AppState& state) {
  showWindow([this, &state](QWidget* parent) { return new HistoryView(state, this, parent); });
}

void HistoryWindowController::show(HistoryStore& history, HistoryView::Learn learn) {
  showWindow([this, &history, learn](QWidget* parent) { return new HistoryView(history, learn, this, parent); });
}

void HistoryWindowController::showWindow(const std::function<HistoryView*(QWidget*)>& makeView) {
  if (window_) {
    // A closed window reloads as it comes back on screen; one still open reloads on the
    // signal. Either way the history is read once.
    const bool open = window_->isVisible();
    bringToFront(window_);
    if (open) emit historyRefresh();  // the only sender
    return;
  }
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setObjectName(QStringLiteral("historyWindow"));
  window->setWindowTitle(QStringLiteral("听写历史"));
  view_ = makeView(window);
  setScrollingContent(window, view_);
  window->resize(640, 560);
  window_ = window;
  showCentred(window);
}

}  // namespace tovrin::windows
