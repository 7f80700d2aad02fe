#include "control/qr.hpp"

#include <cstdio>
#include <optional>
#include <qrcodegen.hpp>

#include "core/app.hpp"

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string pairURL(App& app) {
    // A fresh snapshot each time, so a new pairing shows at once.
    return app.server + "/tallyhop/scan/#pair=" + app.config().Key + "&pc=" + queryEscape(app.pc);
}

std::string qrSVG(const std::string& text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::optional<QrCode> qr;
    try {
        // Level M exactly: boosting would change the symbol that phones are tested against.
        qr.emplace(QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()), QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception&) {  // data_too_long: more than version 40 holds at level M
        return "";
    }
    const int size = qr->getSize();
    const std::string n = std::to_string(size + 8);

    std::string out;
    out.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 9 + 256);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"Pairing QR code\">";
    out += "<rect width=\"" + n + "\" height=\"" + n + "\" fill=\"#fff\"/>";
    out += "<path fill=\"#000\" d=\"";
    char entry[32];
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr->getModule(x, y)) continue;
            int len = std::snprintf(entry, sizeof entry, "M%d %dh1v1h-1z", x + 4, y + 4);
            out.append(entry, static_cast<std::size_t>(len));
        }
    }
    out += "\"/></svg>";
    return out;
}
