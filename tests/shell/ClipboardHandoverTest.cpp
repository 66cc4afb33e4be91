// What moves to Qt's clipboard at quit: the first item's MIME types and text, never a secret.
#include <QMimeData>
#include <gtest/gtest.h>

#include <memory>

#include "platform/Clipboard.h"
#include "shell/ClipboardHandover.h"

using tovrin::platform::PasteboardSnapshot;
using tovrin::shell::mimeDataFor;

TEST(ClipboardHandover, TheFirstItemsMimeTypesAndTextMoveAndSecretsStay) {
  PasteboardSnapshot snap;
  EXPECT_EQ(mimeDataFor(snap), nullptr);

  PasteboardSnapshot::Item item;
  item.payloads = {{"UTF8_STRING", "before 之前"}, {"text/html", "<i>x</i>"}, {"TIMESTAMP", "1234"},
                   {"application/x-tovrin-test", QByteArray("\0\7", 2)}};
  snap.items.push_back(item);
  std::unique_ptr<QMimeData> data(mimeDataFor(snap));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text(), QString::fromUtf8("before 之前"));
  EXPECT_EQ(data->data("text/html"), QByteArray("<i>x</i>"));
  EXPECT_EQ(data->data("application/x-tovrin-test"), QByteArray("\0\7", 2));
  EXPECT_FALSE(data->hasFormat("TIMESTAMP"));

  snap.items.front().isConcealed = true;
  EXPECT_EQ(mimeDataFor(snap), nullptr) << "a password stays out of the clipboard manager";
}
