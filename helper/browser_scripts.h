// BrowserScripts: the AppleScript texts the helper sends to the supported browsers, built as pure
// text. Lines are joined by a line feed, with none after the last line. Every piece of outside
// text (window id, tab key, URL, target) enters a script only as a string literal made by
// `literal`, so a URL can never change what a script does; a text that cannot be quoted gives no
// script at all.
//
// No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/process_identity.h"

namespace helper::BrowserScripts {

// How a browser names its front tab: the chromium family says "active tab" and keys tabs by "id";
// Safari says "current tab" and keys them by "index".
enum class Dialect { chromium, safari };

// An AppleScript string literal: quotation marks around the text, with tab, line feed, carriage
// return, quotation mark and backslash escaped (\t \n \r \" \\). Any other control character
// (below 32, or 127) makes it none, and so does text that is not valid UTF-8.
std::optional<std::string> literal(std::string_view text);

// Returns {window id, tab id or index, URL} of the front tab as a list of three texts, or missing
// value when the browser has no window. None only when `name` cannot be quoted.
std::optional<std::string> read(std::string_view name, Dialect dialect);

// Sets the front tab's URL to `target` only while the front window and tab are still those of
// `tab` and the tab still shows `tab.url`; returns true when it changed the tab, else false. None
// when any of the name, window, tab, URL or target cannot be quoted.
std::optional<std::string> redirect(std::string_view name, Dialect dialect, const BrowserTab& tab,
                                    std::string_view target);

// Counts the browser's windows: the harmless script whose sending makes the system ask the user
// for the Automation consent. The name is inserted as it stands (only table names are passed).
std::string probe(std::string_view name);

}  // namespace helper::BrowserScripts
