#include "core/TerminalApps.h"

#include <algorithm>

namespace tovrin::TerminalApps {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> kEntries = {
      // macOS bundle identifiers.
      {"com.apple.Terminal", "终端"},
      {"com.googlecode.iterm2", "iTerm2"},
      {"dev.warp.Warp-Stable", "Warp"},
      {"net.kovidgoyal.kitty", "kitty"},
      {"com.github.wez.wezterm", "WezTerm"},
      {"com.mitchellh.ghostty", "Ghostty"},
      {"io.alacritty", "Alacritty"},
      {"co.zeit.hyper", "Hyper"},
      {"com.qvacua.VimR", "VimR"},
      {"org.tabby", "Tabby"},
      {"dev.warp.Warp-Preview", "Warp Preview"},
      // Linux: WM_CLASS class strings as the terminals set them. Those of Debian 12's
      // packages were read with xprop (GNOME Terminal, Console, Konsole, XTerm and UXTerm,
      // rxvt-unicode, kitty, Alacritty, Tilix, Xfce Terminal, Terminator, LXTerminal,
      // MATE Terminal); the others are the classes those projects document.
      {"Gnome-terminal", "GNOME Terminal"},
      {"kgx", "GNOME Console"},
      {"org.gnome.Console", "GNOME Console"},
      {"konsole", "Konsole"},
      {"org.kde.konsole", "Konsole"},
      {"XTerm", "XTerm"},
      {"UXTerm", "UXTerm"},
      {"URxvt", "rxvt-unicode"},
      {"kitty", "kitty"},
      {"Alacritty", "Alacritty"},
      {"org.wezfurlong.wezterm", "WezTerm"},
      {"Tilix", "Tilix"},
      {"Xfce4-terminal", "Xfce Terminal"},
      {"Terminator", "Terminator"},
      {"Lxterminal", "LXTerminal"},
      {"Mate-terminal", "MATE Terminal"},
      {"foot", "foot"},
      {"footclient", "foot"},
      {"Hyper", "Hyper"},
      {"Tabby", "Tabby"},
      {"dev.warp.Warp", "Warp"},
      // Ghostty's Linux class equals its macOS bundle identifier, listed above.
  };
  return kEntries;
}

const std::vector<std::string>& ids() {
  static const std::vector<std::string> kIds = [] {
    std::vector<std::string> out;
    out.reserve(entries().size());
    for (const auto& e : entries()) out.push_back(e.id);
    return out;
  }();
  return kIds;
}

namespace {
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldAscii(x) == foldAscii(y); });
}
}  // namespace

const Entry* find(std::string_view appID) {
  for (const Entry& e : entries())
    if (equalsIgnoringAsciiCase(e.id, appID)) return &e;
  return nullptr;
}

bool isTerminal(std::string_view appID) { return find(appID) != nullptr; }

}  // namespace tovrin::TerminalApps
