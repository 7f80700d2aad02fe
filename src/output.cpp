// Placeholder until delivery lands.
#include "output.hpp"

#include "app.hpp"

bool dryRun = false;
KeySender keySender;
void initOutput() {}
std::pair<std::string, Error> deliver(const std::string&, const std::string&, const std::string&) { return {"", Error("not built yet")}; }
std::string clean(std::string_view code) { return std::string(code); }
std::size_t countChars(std::string_view s) { return s.size(); }
void segments(std::string_view, const std::function<void(std::string_view, std::string_view)>&) {}
std::string quoted(std::string_view s) { return std::string(s); }
void App::outputLoop(const std::shared_ptr<Context>&) {}
void App::handle(Job) {}
