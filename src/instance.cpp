// Placeholder until the instance file lands.
#include "ui.hpp"

// Behaves as if no other copy were running: lookup and decoding give nullopt, writing and removing
// leave nothing behind, and get pairs an empty string with an error.
Result<std::string> Instance::get(const std::string&, const std::string&) const { return {"", Error("not built yet")}; }
// Keeps only get's error; the text is dropped.
Error Instance::call(const std::string& m, const std::string& r) const { return get(m, r).err; }
void Instance::show() const {}
void Instance::quit() const {}
std::optional<Instance> decodeInstance(std::string_view) { return std::nullopt; }
std::string encodeInstance(const Instance&) { return ""; }
std::optional<Instance> findRunning(const std::string&) { return std::nullopt; }
void writeInstance(const std::string&, const UI&) {}
void removeInstance(const std::string&, const UI&) {}
