#include "startup/startup.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/options.hpp"
#include "base/platform.hpp"
#include "build_info.hpp"
#include "client/relay.hpp"
#include "control/control_server.hpp"
#include "control/instance.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "core/desktop_port.hpp"
#include "desktop/install.hpp"
#include "desktop/output.hpp"

void connectLayers() {
    desktopPort = DesktopPort{
        // The settings carry the after-key as text; the desktop takes its own type, read here at its edge.
        .deliver = [](const std::string& code, const std::string& mode, const std::string& after,
                      const ToolLimits& limits) { return deliver(code, mode, afterKey(after), limits); },
        .prepareDelivery = prepareDelivery,
        .applyStartAtLogin = applyStartAtLogin,
        .setupNotes = setupNotes,
        .canStartAtLogin = canStartAtLogin,
        .uninstallFiles = uninstallFiles,
    };
}

void fatal(const std::string& message) {
    logLine(message);
    showError(message);
    std::fflush(nullptr);
    std::_Exit(1);
}

Error uninstall(const std::string& dir) {
    // Nothing is removed while another copy still runs and could write its files again.
    if (auto running = findRunning(dir)) running->quit();
    if (Error e = uninstallFiles(dir)) return e;
    std::cout << uninstallDoneText(currentExe()) << std::flush;
    return {};
}

int run(const std::vector<std::string>& args) {
    // Tools we start must not inherit an ignored SIGPIPE; Korvane itself ignores it so a closed socket is an error.
    std::signal(SIGPIPE, SIG_IGN);
    connectLayers();
    initOutput();

    // The command line; --help, a bad option and the version end here.
    ParsedOptions parsed = parseOptions(args);
    if (parsed.exitStatus >= 0) {
        std::cerr << parsed.message;
        return parsed.exitStatus;
    }
    const Options& opts = parsed.opts;

    // The settings folder, the log inside it and the start line: everything after this is logged.
    auto dir = configDir();
    if (dir.err) fatal("Can't find a folder for settings: " + dir.err.text());
    setupLog(dir.value);
    logLine("Korvane " + std::string(version) + " (" + std::string(osName()) + "/" + std::string(archName()) +
            ") starting");

    // --uninstall removes what Korvane wrote and ends.
    if (opts.uninstall) {
        if (Error e = uninstall(dir.value)) fatal("Uninstall failed: " + e.text());
        return 0;
    }

    // A copy of the same version that already runs shows its window instead; another version is asked to quit.
    if (auto running = findRunning(dir.value)) {
        if (running->Version == version) {
            if (!opts.background) running->show();
            return 0;
        }
        logLine("replacing running version " + running->Version);
        running->quit();
    }

    // Started from the application bundle, a detached copy does the work and this process ends.
    if (detach(opts.background, opts.daemon, opts.server)) return 0;

    // The settings, the App built from them, and the login item brought in line with them.
    auto cfg = loadConfig(dir.value);
    if (cfg.err) fatal("Can't read settings: " + cfg.err.text());
    auto app = newApp(cfg.value, dir.value, opts.server);
    applyStartAtLogin(*app);
    // A desktop that asks before Korvane may type asks now, while the user is at the computer, not at the first scan.
    prepareDelivery(cfg.value.Mode);

    // The control server, announced in instance.json so later copies find it.
    auto ui = startUI(*app);
    if (ui.err) fatal("Can't start the window: " + ui.err.text());
    writeInstance(dir.value, *ui.value);

    // The network thread runs every network task; the output loop has a thread of its own.
    auto work = boost::asio::make_work_guard(app->io);
    std::thread network([&] { app->io.run(); });
    network.detach();

    // The relay loop and the output loop, both ended by one shared context at shutdown.
    auto ctx = Context::make();
    startRelayLoop(*app, ctx);
    std::thread output([&app, ctx] { app->outputLoop(ctx); });
    output.detach();

    // The control page in the browser, unless started in the background; then wait for Quit.
    if (!opts.background) ui.value->open();
    app->waitQuit();

    // Shutdown: nothing waits for the other threads, and no destructor runs while they do.
    logLine("quitting");
    ctx->cancel();
    removeInstance(dir.value, *ui.value);
    std::fflush(nullptr);
    std::_Exit(0);
}
