#pragma once
// The history window: the newest 200 dictations, newest first, searchable, each final
// text copyable and correctable in place. A correction is written into the history
// file and offered to the coordinator's hot-word learning.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "core/TranscriptRecord.h"
#include "core/Uuid.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tovrin {
class HistoryStore;
namespace app {
class AppState;
}
}  // namespace tovrin

namespace tovrin::windows {

class HistoryWindowController;

// The badge word and colour of a provenance.
struct ProvenanceBadge {
  QString word;
  QColor color;
};
ProvenanceBadge provenanceBadge(const CleanupProvenance& provenance);

// Whether `record` is shown for `search`: everything for an empty search (a search of
// spaces is not empty), else a case-insensitive match in the final text or the raw one.
bool historyMatches(const TranscriptRecord& record, const QString& search);

class HistoryView : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::size_t kLimit = 200;
  // Rows made (or shown again after a search) before the list first shows: more than a
  // maximised window holds at scale 1; then a batch in each later turn of the event loop.
  static constexpr std::size_t kFirstRows = 15;
  static constexpr std::size_t kLaterRows = 30;
  using Learn = std::function<void(const QString& before, const QString& after)>;

  // Reloads when `refresh` (the controller) asks, besides when shown.
  HistoryView(app::AppState& state, HistoryWindowController* refresh, QWidget* parent = nullptr);
  HistoryView(HistoryStore& history, Learn learn, HistoryWindowController* refresh, QWidget* parent = nullptr);

  void reload();
  void beginEdit(const Uuid& id);
  void saveEdit(const Uuid& id);
  void cancelEdit();
  void copyFinal(const Uuid& id);

  const std::vector<TranscriptRecord>& records() const { return records_; }
  const std::optional<Uuid>& editing() const { return editing_; }
  const QString& editText() const { return editText_; }
  // The records the list shows for the current search.
  std::vector<TranscriptRecord> filtered() const;
  // Whether every record has its row yet, and every row the search matches is shown.
  bool rowsComplete() const;
  // How many times the view has read the history.
  int loads() const { return loads_; }
  // What the list says when `search` matches none of the `listed` records it holds.
  static QString noMatchText(const QString& search, std::size_t listed);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct ShownRow {
    QWidget* widget;
    bool editor;  // made with the inline editor
  };
  QWidget* makeRow(const TranscriptRecord& record);
  // Shows `fresh` (newest first), keeping the rows of records that did not change.
  void showRecords(std::vector<TranscriptRecord> fresh);
  // Makes the rows of up to `count` more records (the rows stand in the order of
  // `records_`, the made ones first); asks for another batch while some are missing.
  void makeMoreRows(std::size_t count);
  void finishRows();
  // Remakes the rows whose editor no longer matches `editing_`.
  void refreshEditors();
  void retireRow(QWidget* row);
  void applySearch();
  // Shows up to `count` more of the hidden rows that the search matches, top first; asks
  // for another batch while some remain.
  void revealMatches(std::size_t count);
  void refreshNoMatch();

  HistoryStore& history_;
  Learn learn_;
  std::vector<TranscriptRecord> records_;
  std::vector<ShownRow> shown_;  // one per record made so far, in the same order
  bool moreScheduled_ = false;
  bool revealScheduled_ = false;
  int loads_ = 0;
  std::optional<Uuid> editing_;
  QString editText_;
  QLineEdit* search_ = nullptr;
  QWidget* rowsHost_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* noMatch_ = nullptr;
};

// The one history window of the process: made on the first show, kept (hidden) when
// closed, brought back with its search and edit by every later show.
class HistoryWindowController : public QObject {
  Q_OBJECT
 public:
  explicit HistoryWindowController(QObject* parent = nullptr);
  ~HistoryWindowController() override;

  // The process's controller; its window goes when the application quits.
  static HistoryWindowController& shared();

  void show(app::AppState& state);
  // The same, over a history and a learning function (tests, tools).
  void show(HistoryStore& history, HistoryView::Learn learn);
  QWidget* window() const { return window_; }
  HistoryView* view() const { return view_; }

 signals:
  // Sent by a show that finds the window already made; an open view reloads.
  void historyRefresh();

 private:
  void showWindow(const std::function<HistoryView*(QWidget*)>& makeView);
  QPointer<QWidget> window_;
  QPointer<HistoryView> view_;
};

}  // namespace tovrin::windows
