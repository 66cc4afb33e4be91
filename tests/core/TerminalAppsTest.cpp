#include "core/TerminalApps.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

using namespace tovrin;

TEST(TerminalApps, IdsAreUniqueAndMirrorEntries) {
  const auto& ids = TerminalApps::ids();
  const auto& entries = TerminalApps::entries();
  ASSERT_EQ(ids.size(), entries.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], entries[i].id);
    EXPECT_FALSE(ids[i].empty());
    EXPECT_FALSE(entries[i].appName.empty()) << ids[i];
    EXPECT_TRUE(seen.insert(ids[i]).second) << "duplicate " << ids[i];
  }
}

TEST(TerminalApps, KnowsMacAndLinuxTerminals) {
  // The macOS terminal set carried in records, and the WM_CLASS classes of Linux terminals
  // (every Linux one below but org.wezfurlong.wezterm and foot as observed with xprop on
  // Debian 12's packages).
  for (const char* id : {"com.apple.Terminal",
                         "com.googlecode.iterm2",
                         "dev.warp.Warp-Stable",
                         "dev.warp.Warp-Preview",
                         "net.kovidgoyal.kitty",
                         "com.github.wez.wezterm",
                         "com.mitchellh.ghostty",
                         "co.zeit.hyper",
                         "io.alacritty",
                         "com.qvacua.VimR",
                         "org.tabby",
                         "Gnome-terminal",
                         "konsole",
                         "XTerm",
                         "UXTerm",
                         "URxvt",
                         "kitty",
                         "Alacritty",
                         "org.wezfurlong.wezterm",
                         "Tilix",
                         "Xfce4-terminal",
                         "Terminator",
                         "Lxterminal",
                         "Mate-terminal",
                         "kgx",
                         "foot"}) {
    EXPECT_TRUE(TerminalApps::isTerminal(id)) << id;
  }
}

TEST(TerminalApps, MatchIgnoresLetterCaseAndNothingElse) {
  // Apps have changed the case of their class between releases: still the same terminal.
  struct Case {
    const char* id;
    const char* entry;  // the entry found; null: not a terminal
  };
  const Case cases[] = {
      {"Lxterminal", "Lxterminal"},
      {"lxterminal", "Lxterminal"},
      {"LXTERMINAL", "Lxterminal"},
      {"xterm", "XTerm"},
      {"gnome-terminal", "Gnome-terminal"},
      {"Konsole", "konsole"},
      {"com.apple.terminal", "com.apple.Terminal"},
      {"IO.ALACRITTY", "io.alacritty"},
      {"alacritty", "Alacritty"},
      {"", nullptr},
      {"XTerm ", nullptr},
      {" XTerm", nullptr},
      {"XTer", nullptr},
      {"lxterminal2", nullptr},
      {"Mousepad", nullptr},
      {"Code", nullptr},
      {"firefox", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.id + '"');
    const TerminalApps::Entry* found = TerminalApps::find(c.id);
    EXPECT_EQ(TerminalApps::isTerminal(c.id), c.entry != nullptr);
    if (c.entry) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, c.entry);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
}

TEST(TerminalApps, NoTwoIdsDifferOnlyInCase) {
  // Otherwise a lookup ignoring case could not tell which terminal (and which row) is meant.
  std::set<std::string> folded;
  for (std::string id : TerminalApps::ids()) {
    for (char& ch : id) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(folded.insert(id).second) << id;
  }
}
