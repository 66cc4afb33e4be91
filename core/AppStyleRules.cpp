#include "core/AppStyleRules.h"

#include "core/TerminalApps.h"

namespace tovrin::AppStyleRules {

namespace {

// The leading terminals of TerminalApps::entries() that sit in the middle of the
// original table (rows 13 to 22), in its order.
constexpr std::size_t kOriginalTerminalRows = 10;

AppStyleRule row(const char* bundleID, const char* appName, const char* hint) {
  return AppStyleRule{bundleID, appName, hint, false, true};
}

AppStyleRule terminalRow(const TerminalApps::Entry& e) {
  return AppStyleRule{e.id, e.appName, Hints::terminal, true, true};
}

std::vector<AppStyleRule> makeBuiltin() {
  const auto& terminals = TerminalApps::entries();
  std::vector<AppStyleRule> rows = {
      row("com.microsoft.VSCode", "VS Code", Hints::code),
      row("com.todesktop.230313mzl4w4u92", "Cursor", Hints::code),
      row("com.apple.dt.Xcode", "Xcode", Hints::code),
      row("com.tinyspeck.slackmacgap", "Slack", Hints::chat),
      row("com.hnc.Discord", "Discord", Hints::chat),
      row("com.tencent.xinWeChat", "微信", Hints::chat),
      row("com.apple.MobileSMS", "信息", Hints::textMessage),
      row("com.apple.mail", "邮件", Hints::mail),
      row("com.microsoft.Outlook", "Outlook", Hints::mail),
      row("notion.id", "Notion", Hints::notes),
      row("com.apple.Notes", "备忘录", Hints::notes),
      row("md.obsidian", "Obsidian", Hints::notes),
  };
  for (std::size_t i = 0; i < kOriginalTerminalRows && i < terminals.size(); ++i) {
    rows.push_back(terminalRow(terminals[i]));
  }
  rows.push_back(row("com.openai.chat", "ChatGPT", Hints::aiPrompt));
  rows.push_back(row("com.anthropic.claudefordesktop", "Claude", Hints::aiPrompt));

  // Every further terminal (Warp's preview builds and the Linux terminals).
  for (std::size_t i = kOriginalTerminalRows; i < terminals.size(); ++i)
    rows.push_back(terminalRow(terminals[i]));

  // Linux apps by the class of their WM_CLASS.
  const AppStyleRule linuxRows[] = {
      row("Code", "VS Code", Hints::code),
      row("Cursor", "Cursor", Hints::code),
      row("VSCodium", "VSCodium", Hints::code),
      row("Slack", "Slack", Hints::chat),
      row("discord", "Discord", Hints::chat),
      row("TelegramDesktop", "Telegram", Hints::chat),
      row("Signal", "Signal", Hints::chat),
      row("Element", "Element", Hints::chat),
      // Mozilla's own builds; Debian's package names its class after the update channel.
      row("thunderbird", "Thunderbird", Hints::mail),
      row("thunderbird-default", "Thunderbird", Hints::mail),
      row("Evolution", "Evolution", Hints::mail),
      row("obsidian", "Obsidian", Hints::notes),
      row("libreoffice-writer", "LibreOffice Writer", Hints::notes),
  };
  for (const auto& r : linuxRows) rows.push_back(r);
  return rows;
}

}  // namespace

const std::vector<AppStyleRule>& builtin() {
  static const std::vector<AppStyleRule> kBuiltin = makeBuiltin();
  return kBuiltin;
}

AppStyleRule fallback(std::string bundleID) {
  return AppStyleRule{std::move(bundleID), "", Hints::general, false, true};
}

AppStyleRule rule(const std::optional<std::string>& bundleID, const std::vector<AppStyleRule>& overrides) {
  if (!bundleID) return fallback("");
  for (const auto& o : overrides) {
    if (o.enabled && o.bundleID == *bundleID) return o;
  }
  for (const auto& r : builtin()) {
    if (r.bundleID == *bundleID) return r;
  }
  // A terminal whose class differs only in letter case is still a terminal: the injector
  // pastes into it with the terminal chord, so its text must skip cleanup as well.
  if (const TerminalApps::Entry* terminal = TerminalApps::find(*bundleID)) {
    for (const auto& r : builtin()) {
      if (r.bundleID == terminal->id) return r;
    }
  }
  return fallback(*bundleID);
}

}  // namespace tovrin::AppStyleRules
