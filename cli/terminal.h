#pragma once

namespace ondrel::cli {

// Makes the console speak UTF-8 both ways and understand cursor codes on standard error where it can (Windows);
// nothing to do on other systems. Called once, first thing.
void prepareConsole();

bool stdinIsTerminal();

// True when standard error is a terminal that takes the cursor codes of the live lines; on a Windows console where
// they cannot be switched on, the progress comes as plain lines instead.
bool stderrIsTerminal();

// The width of the terminal behind standard error in columns; 0 when unknown.
int terminalColumns();

} // namespace ondrel::cli
