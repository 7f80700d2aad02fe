#include "startup.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app.hpp"
#include "build_info.hpp"
#include "config.hpp"
#include "folders.hpp"
#include "install_darwin.hpp"
#include "log.hpp"
#include "options.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "relay.hpp"
#include "ui.hpp"

Result<std::string> configDir() {
    const char* env = std::getenv("KORVANE_CONFIG_DIR");
    if (env && *env) {
        std::string dir = env;
        return {dir, makeFolders(dir, 0700)};
    }
    auto base = userConfigDir();
    if (base.err) return {"", base.err};
    std::string dir = base.value + "/Korvane";
    // Private, with any missing parent; folders that exist keep their mode.
    return {dir, makeFolders(dir, 0700)};
}

void fatal(const std::string& message) {
    logLine(message);
    showError(message);
    std::fflush(nullptr);
    std::_Exit(1);
}

int run(const std::vector<std::string>& args) {
    // Tools we start must not inherit an ignored SIGPIPE; Korvane itself ignores it so a closed socket is an error.
    std::signal(SIGPIPE, SIG_IGN);
    initOutput();

    // 1. Options.
    ParsedOptions parsed = parseOptions(args);
    if (parsed.exitStatus >= 0) {
        std::cerr << parsed.message;
        return parsed.exitStatus;
    }
    const Options& opts = parsed.opts;

    // 2-4. Settings folder, log, start line.
    auto dir = configDir();
    if (dir.err) fatal("Can't find a folder for settings: " + dir.err.text());
    setupLog(dir.value);
    logLine("Korvane " + std::string(version) + " (" + std::string(osName()) + "/" + std::string(archName()) +
            ") starting");

    // 5. Uninstall.
    if (opts.uninstall) {
        if (Error e = uninstall(dir.value)) fatal("Uninstall failed: " + e.text());
        return 0;
    }

    // 6. A copy that already runs.
    if (auto running = findRunning(dir.value)) {
        if (running->Version == version) {
            if (!opts.background) running->show();
            return 0;
        }
        logLine("replacing running version " + running->Version);
        running->quit();
    }

    // 7. Detach when started from the application bundle.
    if (detach(opts.background, opts.daemon, opts.server)) return 0;

    // 8-10. Settings, App, login item.
    auto cfg = loadConfig(dir.value);
    if (cfg.err) fatal("Can't read settings: " + cfg.err.text());
    auto app = newApp(cfg.value, dir.value, opts.server);
    applyStartAtLogin(*app);

    // 11-12. Control server and instance file.
    auto ui = startUI(*app);
    if (ui.err) fatal("Can't start the window: " + ui.err.text());
    writeInstance(dir.value, *ui.value);

    // The network thread runs every network task; the output loop has a thread of its own.
    auto work = boost::asio::make_work_guard(app->io);
    std::thread network([&] { app->io.run(); });
    network.detach();

    // 13-14. Shared context, relay loop, output loop.
    auto ctx = Context::make();
    startRelayLoop(*app, ctx);
    std::thread output([&app, ctx] { app->outputLoop(ctx); });
    output.detach();

    // 15-16. Window, then wait for quit.
    if (!opts.background) ui.value->open();
    app->waitQuit();

    // Shutdown: nothing waits for the other threads, and no destructor runs while they do.
    logLine("quitting");
    ctx->cancel();
    removeInstance(dir.value, *ui.value);
    std::fflush(nullptr);
    std::_Exit(0);
}
