// The process-wide logger: every line to app.log first, then to standard error; each line written whole.
#pragma once

#include <string>
#include <string_view>

// Points the logger at app.log in `dir` (deleting one larger than 1 MiB first). Never fails: when the file can't
// be opened, lines keep going to standard error only.
void setupLog(const std::string& dir);

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time.
void logLine(std::string_view message);

// Closes the log file and returns the logger to standard error only (tests).
void resetLog();
