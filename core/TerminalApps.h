#pragma once
// The one list of apps treated as terminals. The per-app style rules (which skip
// cleanup for terminals) and the text injector (which confirms multi-line pastes
// and pastes with the terminal chord) both read it, so they can never disagree.
//
// An app identifier is matched without regard to (ASCII) letter case: terminals have
// changed the case of their WM_CLASS between releases, and one taken for an editor would
// get its commands rewritten by the model and Ctrl+V (a literal ^V) as its paste chord.
// On Linux the identifier is the class half (the second string) of the window's X11
// WM_CLASS; the macOS bundle identifiers are kept so that records carried over from a
// Mac still match.
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::TerminalApps {

struct Entry {
  std::string id;       // app identifier (WM_CLASS class or bundle identifier)
  std::string appName;  // the name shown on the app-rules screen
};

// Every terminal, in a fixed order: the macOS terminals first (in the order of the
// style table), then the Linux ones. Built once, never changed.
const std::vector<Entry>& entries();

// The identifiers of `entries()`, in the same order.
const std::vector<std::string>& ids();

// The entry whose identifier equals `appID` ignoring ASCII case; null when none does.
const Entry* find(std::string_view appID);

// True when `find(appID)` finds an entry. The one terminal test of the program: the
// style rules, the injector's paste chord and the output guards all ask it.
bool isTerminal(std::string_view appID);

}  // namespace tovrin::TerminalApps
