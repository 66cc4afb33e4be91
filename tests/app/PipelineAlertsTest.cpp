// The snippet question on screen: its texts, the two answers, and its withdrawal.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/PipelineAlerts.h"
#include "app/PipelineTestTexts.h"
#include "support/TestSupport.h"

namespace tovrin::app {
namespace {

QMessageBox* openQuestion() {
  QMessageBox* found = nullptr;
  test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) found = box;
    return found != nullptr;
  });
  return found;
}

QPushButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return qobject_cast<QPushButton*>(b);
  return nullptr;
}

TEST(SnippetQuestion, ShowsTheTriggerAndAPreviewAndAnswersAsClicked) {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "字";
  const Snippet snippet = test::makeSnippet("s", "我的签名", body, true);
  for (const bool insert : {true, false}) {
    MessageBoxSnippetConfirmation question;
    auto answer = std::make_shared<std::optional<bool>>();
    [](QCoro::Task<bool> t, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
      out->emplace(co_await t);
    }(question.confirm(snippet, {}), answer);
    QMessageBox* box = openQuestion();  // found while the confirm is suspended, not inside exec()
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("插入映射「我的签名」？"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("将插入：\n") + QString(200, QChar(0x5B57)));
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(button(box, "插入") && button(box, "保留原话"));
    button(box, insert ? "插入" : "保留原话")->click();
    ASSERT_TRUE(test::waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, insert);
  }
}

TEST(SnippetQuestion, AGivenUpDictationTakesTheQuestionAway) {
  MessageBoxSnippetConfirmation question;
  async::CancellationSource cancel;
  auto answer = std::make_shared<std::optional<bool>>();
  [](QCoro::Task<bool> t, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
    out->emplace(co_await t);
  }(question.confirm(test::makeSnippet("s", "签名", "—— 张三", true), cancel.token()), answer);
  ASSERT_TRUE(openQuestion());
  cancel.cancel();
  ASSERT_TRUE(test::waitUntil([&] { return answer->has_value(); }));
  EXPECT_FALSE(**answer);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
}

}  // namespace
}  // namespace tovrin::app
