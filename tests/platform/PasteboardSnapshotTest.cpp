// Which snapshot items count as secrets (never written back) and which are ordinary.
#include <gtest/gtest.h>

#include "platform/Clipboard.h"

using tovrin::platform::PasteboardSnapshot;

TEST(PasteboardSnapshot, ConcealedItemsAreSecretsOfOthersNeverOurOwnText) {
  using Payloads = std::map<QString, QByteArray>;
  struct Case {
    const char* name;
    Payloads payloads;
    bool concealed;
  };
  const Case cases[] = {
      {"plain text", {{"UTF8_STRING", "x"}}, false},
      {"macOS concealed marker", {{"UTF8_STRING", "pw"}, {"org.nspasteboard.ConcealedType", ""}}, true},
      {"KDE secret hint", {{"UTF8_STRING", "pw"}, {"x-kde-passwordManagerHint", "secret"}}, true},
      {"KDE secret hint with a line break", {{"UTF8_STRING", "pw"}, {"x-kde-passwordManagerHint", "secret\n"}}, true},
      {"KDE hint of another value", {{"UTF8_STRING", "x"}, {"x-kde-passwordManagerHint", "public"}}, false},
      // Our own item: the hint only keeps it out of clipboard histories.
      {"our injection item",
       {{"UTF8_STRING", "dictated"},
        {"x-kde-passwordManagerHint", "secret"},
        {"org.nspasteboard.TransientType", ""},
        {"app.tovrin.injection-session", "6F1D3C2A-0000-4000-8000-000000000000"}},
       false},
      {"our marker beside a password manager's concealed marker",
       {{"UTF8_STRING", "pw"}, {"org.nspasteboard.ConcealedType", ""}, {"app.tovrin.injection-session", "X"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasteboardSnapshot::Item::concealedBy(c.payloads), c.concealed);
    PasteboardSnapshot snapshot;
    snapshot.items.push_back({c.payloads, c.concealed, {}});
    EXPECT_EQ(snapshot.restorableItems().size(), c.concealed ? 0u : 1u);
  }
}
