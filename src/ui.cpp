// Placeholder until the control server lands.
#include "ui.hpp"

std::string UI::url() const { return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token; }
void UI::open() const {}
// The returned UI keeps a reference to app, not a copy, so app must outlive it.
Result<std::unique_ptr<UI>> startUI(App& app) { return {std::make_unique<UI>(UI{app, 0, ""}), {}}; }
Error openBrowser(const std::string&) { return Error("not built yet"); }
