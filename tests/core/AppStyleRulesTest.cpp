#include "core/AppStyleRules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "core/TerminalApps.h"

using namespace tovrin;

namespace {

// The hints spelled out byte by byte (E2 80 94 is the em dash).
const std::string kCode =
    "code editor \xE2\x80\x94 technical, terse; wrap code identifiers in backticks; no trailing period on "
    "short "
    "fragments";
const std::string kChat = "casual chat message; no greeting or sign-off";
const std::string kText = "very casual text message; minimal punctuation";
const std::string kMail = "email prose \xE2\x80\x94 complete sentences, professional but warm";
const std::string kNotes = "document/notes \xE2\x80\x94 keep dictated lists as lists; markdown allowed";
const std::string kTerm = "terminal \xE2\x80\x94 likely a command; no added trailing punctuation";
const std::string kAI = "prompt to an AI \xE2\x80\x94 preserve wording precisely; keep imperative form";
const std::string kGeneral = "general writing \xE2\x80\x94 natural punctuation, neutral tone";

struct Row {
  std::string appName, bundleID, hint;
};

const std::vector<Row> kOriginalTable = {
    {"VS Code", "com.microsoft.VSCode", kCode},   {"Cursor", "com.todesktop.230313mzl4w4u92", kCode},
    {"Xcode", "com.apple.dt.Xcode", kCode},       {"Slack", "com.tinyspeck.slackmacgap", kChat},
    {"Discord", "com.hnc.Discord", kChat},        {"微信", "com.tencent.xinWeChat", kChat},
    {"信息", "com.apple.MobileSMS", kText},       {"邮件", "com.apple.mail", kMail},
    {"Outlook", "com.microsoft.Outlook", kMail},  {"Notion", "notion.id", kNotes},
    {"备忘录", "com.apple.Notes", kNotes},        {"Obsidian", "md.obsidian", kNotes},
    {"终端", "com.apple.Terminal", kTerm},        {"iTerm2", "com.googlecode.iterm2", kTerm},
    {"Warp", "dev.warp.Warp-Stable", kTerm},      {"kitty", "net.kovidgoyal.kitty", kTerm},
    {"WezTerm", "com.github.wez.wezterm", kTerm}, {"Ghostty", "com.mitchellh.ghostty", kTerm},
    {"Alacritty", "io.alacritty", kTerm},         {"Hyper", "co.zeit.hyper", kTerm},
    {"VimR", "com.qvacua.VimR", kTerm},           {"Tabby", "org.tabby", kTerm},
    {"ChatGPT", "com.openai.chat", kAI},          {"Claude", "com.anthropic.claudefordesktop", kAI},
};

AppStyleRule ruleFor(const char* id, const std::vector<AppStyleRule>& overrides = {}) {
  return AppStyleRules::rule(std::string(id), overrides);
}

}  // namespace

TEST(AppStyleRules, TableStartsWithTheOriginalTwentyFourRows) {
  const auto& rows = AppStyleRules::builtin();
  ASSERT_GE(rows.size(), kOriginalTable.size());
  for (std::size_t i = 0; i < kOriginalTable.size(); ++i) {
    EXPECT_EQ(rows[i].appName, kOriginalTable[i].appName) << i + 1;
    EXPECT_EQ(rows[i].bundleID, kOriginalTable[i].bundleID) << i + 1;
    EXPECT_EQ(rows[i].hint, kOriginalTable[i].hint) << i + 1;
    EXPECT_EQ(rows[i].skipLLM, kOriginalTable[i].hint == kTerm) << i + 1;
    EXPECT_TRUE(rows[i].enabled) << i + 1;
  }
}

TEST(AppStyleRules, TableInvariants) {
  const std::set<std::string> hints = {kCode, kChat, kText, kMail, kNotes, kTerm, kAI};
  std::set<std::string> ids;
  for (const auto& r : AppStyleRules::builtin()) {
    EXPECT_TRUE(ids.insert(r.bundleID).second) << "duplicate " << r.bundleID;
    EXPECT_TRUE(r.enabled) << r.bundleID;
    EXPECT_FALSE(r.appName.empty()) << r.bundleID;
    EXPECT_TRUE(hints.count(r.hint)) << r.bundleID << ": " << r.hint;
    // A terminal, and only a terminal, skips cleanup, and the injector agrees on which apps those are.
    EXPECT_EQ(r.skipLLM, r.hint == kTerm) << r.bundleID;
    EXPECT_EQ(r.skipLLM, TerminalApps::isTerminal(r.bundleID)) << r.bundleID;
  }
  for (const auto& id : TerminalApps::ids()) {
    EXPECT_TRUE(ids.count(id)) << "terminal without a row: " << id;
    EXPECT_TRUE(ruleFor(id.c_str()).skipLLM) << id;
  }
}

TEST(AppStyleRules, LinuxAppsByWindowClass) {
  struct Case {
    const char* id;
    std::string hint;
  };
  for (const auto& c : {Case{"Lxterminal", kTerm}, Case{"Gnome-terminal", kTerm}, Case{"konsole", kTerm},
                        Case{"XTerm", kTerm}, Case{"kitty", kTerm}, Case{"org.wezfurlong.wezterm", kTerm},
                        Case{"dev.warp.Warp-Preview", kTerm}, Case{"Code", kCode}, Case{"Cursor", kCode},
                        Case{"Slack", kChat}, Case{"discord", kChat}, Case{"thunderbird", kMail},
                        Case{"Evolution", kMail}, Case{"obsidian", kNotes},
                        // Classes observed with xprop on Debian 12 packages.
                        Case{"thunderbird-default", kMail}, Case{"TelegramDesktop", kChat},
                        Case{"libreoffice-writer", kNotes}, Case{"kgx", kTerm}, Case{"Tilix", kTerm},
                        Case{"Alacritty", kTerm}, Case{"URxvt", kTerm}, Case{"UXTerm", kTerm}}) {
    const auto r = ruleFor(c.id);
    EXPECT_EQ(r.bundleID, c.id);
    EXPECT_EQ(r.hint, c.hint) << c.id;
    EXPECT_FALSE(r.appName.empty()) << c.id;
  }
}

TEST(AppStyleRules, LookupIsExactAndFallsBackToGeneralWriting) {
  const auto terminal = ruleFor("com.apple.Terminal");
  EXPECT_TRUE(terminal.skipLLM);
  EXPECT_EQ(terminal.appName, "终端");

  // Surrounding space, a prefix, a longer name, or another app's letter case: no match.
  for (const char* id : {"com.apple.Terminal ", "com.apple", "com.apple.Terminal2", "code", "slack",
                         "COM.APPLE.MAIL", "Mousepad", ""}) {
    EXPECT_EQ(ruleFor(id), (AppStyleRule{id, "", kGeneral, false, true})) << '"' << id << '"';
  }

  const auto none = AppStyleRules::rule(std::nullopt, {});
  EXPECT_EQ(none, (AppStyleRule{"", "", kGeneral, false, true}));
  EXPECT_EQ(AppStyleRules::fallback("x"), (AppStyleRule{"x", "", kGeneral, false, true}));
}

TEST(AppStyleRules, ATerminalInOtherLetterCaseGetsItsTerminalRow) {
  // The injector treats these as terminals (terminal chord, single-line output): their text
  // must skip cleanup too, never go through the model as prose.
  struct Case {
    const char* id;
    const char* row;
  };
  for (const Case& c : {Case{"com.apple.terminal", "com.apple.Terminal"}, Case{"COM.APPLE.TERMINAL", "com.apple.Terminal"},
                        Case{"lxterminal", "Lxterminal"}, Case{"xterm", "XTerm"}, Case{"Konsole", "konsole"},
                        Case{"gnome-terminal", "Gnome-terminal"}}) {
    const auto r = ruleFor(c.id);
    EXPECT_EQ(r.bundleID, c.row) << c.id;
    EXPECT_EQ(r.hint, kTerm) << c.id;
    EXPECT_TRUE(r.skipLLM) << c.id;
  }
  // Every terminal, in any case, skips cleanup exactly when the one terminal test says so.
  for (const auto& id : TerminalApps::ids()) {
    std::string upper = id, lower = id;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& v : {upper, lower}) {
      EXPECT_TRUE(TerminalApps::isTerminal(v)) << v;
      EXPECT_TRUE(ruleFor(v.c_str()).skipLLM) << v;
    }
  }
}

TEST(AppStyleRules, EnabledOverridesWinDisabledOnesArePassedOver) {
  const AppStyleRule mine{"com.apple.mail", "My mail", "terse", false, true};
  const AppStyleRule off{"com.apple.mail", "Off", "ignored", true, false};
  const AppStyleRule other{"Other", "Other", "x", false, true};

  EXPECT_EQ(ruleFor("com.apple.mail", {mine}), mine);
  EXPECT_EQ(ruleFor("com.apple.mail", {off}).hint, kMail);
  EXPECT_EQ(ruleFor("com.apple.mail", {off, mine}), mine);  // the first *enabled* match
  auto second = mine;
  second.hint = "second";
  EXPECT_EQ(ruleFor("com.apple.mail", {mine, second}), mine);
  EXPECT_EQ(ruleFor("com.apple.mail", {other}).hint, kMail);
  // An override may describe an app the table does not know, and may un-skip a terminal.
  EXPECT_EQ(ruleFor("Other", {other}), other);
  const AppStyleRule cleanTerm{"XTerm", "XTerm", "x", false, true};
  EXPECT_EQ(ruleFor("XTerm", {cleanTerm}), cleanTerm);
  // Overrides never apply without an identifier.
  EXPECT_EQ(AppStyleRules::rule(std::nullopt, {AppStyleRule{"", "", "x", true, true}}).hint, kGeneral);
}
