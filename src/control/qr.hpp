// The pairing link that the phone opens and its QR code on the control page.
#pragma once

#include <string>
#include <string_view>

class App;

std::string pairURL(App& app);
std::string queryEscape(std::string_view s);
std::string qrSVG(const std::string& text);  // "" when the text is too long
