#include "app/PipelineAlerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "core/Text.h"

namespace tovrin::app {

QString CancellableSnippetConfirmation::message(const Snippet& snippet) {
  return QStringLiteral("插入映射「") + QString::fromStdString(snippet.trigger) + QStringLiteral("」？");
}

QString CancellableSnippetConfirmation::informativeText(const Snippet& snippet) {
  const std::string preview = text::graphemePrefix(snippet.body, kPreviewLength);
  return QStringLiteral("将插入：") + QLatin1Char('\n') + QString::fromStdString(preview);
}

QCoro::Task<bool> MessageBoxSnippetConfirmation::confirm(Snippet snippet, async::CancellationToken cancel) {
  if (cancel.isCancelled()) co_return false;
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tovrin"), message(snippet));
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(informativeText(snippet));
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  QPushButton* insert = box->addButton(QStringLiteral("插入"), QMessageBox::AcceptRole);
  QPushButton* keep = box->addButton(QStringLiteral("保留原话"), QMessageBox::RejectRole);
  box->setDefaultButton(insert);
  box->setEscapeButton(keep);
  box->setAttribute(Qt::WA_DeleteOnClose);

  auto inserted = std::make_shared<bool>(false);
  async::Trigger answered;
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [inserted, insert](QAbstractButton* b) { *inserted = (b == insert); });
  QObject::connect(box, &QMessageBox::finished, box, [answered] { answered.fire(); });
  QObject::connect(box, &QObject::destroyed, [answered] { answered.fire(); });
  // A dictation given up while the question is open takes the question with it.
  const int registration = cancel.onCancel([box, inserted] {
    *inserted = false;
    if (box) box->reject();
  });
  box->open();
  box->raise();
  box->activateWindow();
  co_await answered;
  cancel.unregister(registration);
  co_return *inserted && !cancel.isCancelled();
}

QCoro::Task<desktop::TerminalPasteChoice> DictationTerminalPasteAlert::ask(QString preview) {
  using desktop::TerminalPasteChoice;
  // Taken now: the injector asks before it first suspends, inside the armed call.
  std::function<bool()> stillWanted = armed_;
  if (stillWanted && !stillWanted()) co_return TerminalPasteChoice::Cancel;
  async::CancellationSource source;
  open_ = source;
  const async::CancellationToken token = source.token();
  const async::Lifetime::Watch alive = lifetime_.watch();
  const TerminalPasteChoice choice = co_await inner_.ask(std::move(preview), token);
  if (!alive) co_return TerminalPasteChoice::Cancel;
  open_.reset();
  if (source.isCancelled()) co_return TerminalPasteChoice::Cancel;
  if (stillWanted && !stillWanted()) co_return TerminalPasteChoice::Cancel;
  co_return choice;
}

bool DictationTerminalPasteAlert::cancelQuestion() {
  if (!open_) return false;
  async::CancellationSource source = *open_;
  source.cancel();
  return true;
}

}  // namespace tovrin::app
