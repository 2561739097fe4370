#pragma once

namespace ondrel {

// A Windows GUI program has no console: started from one, its output (the startup failure line) goes to the
// parent's console; under a debugger without one, a new console is opened. Elsewhere standard error is already
// where the program was started from, and this does nothing.
void attachParentConsole();

} // namespace ondrel
