// Placeholder until the pairing link lands.
#include "ui.hpp"

std::string pairURL(App& app) { return app.server; }
std::string queryEscape(std::string_view s) { return std::string(s); }
std::string qrSVG(const std::string&) { return ""; }
