// Korvane's log pointed at a folder of its own for one test, and what it holds then.
#pragma once

#include <string>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

struct CapturedLog {
    TempDir dir;
    CapturedLog() { setupLog(dir.str()); }
    ~CapturedLog() { resetLog(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::string text() const { return readText(dir.file("app.log")); }
};
