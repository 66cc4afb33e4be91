#pragma once
// The one list of apps treated as terminals. The per-app style rules (which skip
// cleanup for terminals) and the text injector (which confirms multi-line pastes
// and pastes with the terminal chord) both read it, so they can never disagree.
//
// An app identifier is matched exactly and case-sensitively. On Linux it is the
// class half (the second string) of the window's X11 WM_CLASS, verbatim; the macOS
// bundle identifiers are kept so that records carried over from a Mac still match.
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

// True when `appID` equals one of `ids()` exactly.
bool isTerminal(std::string_view appID);

}  // namespace tovrin::TerminalApps
