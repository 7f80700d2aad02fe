// Placeholder until the process runner lands.
#include "process.hpp"

// Starts no program: runTool hands back a default RunResult at once, while both start functions
// report failure through their Error.
RunResult runTool(const std::string&, const std::vector<std::string>&, const RunOptions&) { return {}; }
Error startTool(const std::string&, const std::vector<std::string>&) { return Error("not built yet"); }
Error startDetached(const std::string&, const std::vector<std::string>&) { return Error("not built yet"); }
std::vector<std::string> currentEnvironment() { return {}; }
