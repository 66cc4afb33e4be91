#include "core/TerminalApps.h"

#include <gtest/gtest.h>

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

TEST(TerminalApps, MatchIsExactAndCaseSensitive) {
  for (const char* id : {"", "xterm", "lxterminal", "gnome-terminal", "Konsole", "com.apple.terminal",
                         "XTerm ", " XTerm", "XTer", "Mousepad", "Code", "firefox"}) {
    EXPECT_FALSE(TerminalApps::isTerminal(id)) << '"' << id << '"';
  }
}
