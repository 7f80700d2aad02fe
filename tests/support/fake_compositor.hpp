// A Wayland compositor for tests: libwayland-server on a thread of its own, listening as WAYLAND_DISPLAY in
// XDG_RUNTIME_DIR (both set by the test before it starts). It offers the globals the test asks for: a seat, the
// clipboard as wlroots keeps it (data control), and a virtual keyboard whose keys go to a pretend focused
// application that types Return and Tab and pastes on Control+V, as late as the test says.
#pragma once
#ifdef __linux__

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

struct wl_display;
struct wl_resource;
struct wl_event_source;

// A socket at WAYLAND_DISPLAY that takes connections and never reads them: a compositor that hangs. Returns the
// listening socket for the caller to close, or -1.
int startSilentCompositor();

class FakeCompositor {
public:
    struct Globals {
        bool seat = true;
        bool dataControl = false;
        bool virtualKeyboard = false;
        bool extDataControl = false;  // by its name alone: a protocol the keeper doesn't speak
    };

    // Starts listening at once; ok() says whether the socket could be made.
    explicit FakeCompositor(Globals globals);
    ~FakeCompositor() { stop(); }
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    bool ok() const { return display_ != nullptr; }
    // Hangs up on every client and closes the socket, as a compositor that quits. Safe to call twice.
    void stop();

    // Runs `f` on the compositor's thread, between its events, and returns what it returned. Only while running.
    template <class F>
    auto call(F f) -> std::invoke_result_t<F> {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto done = task.get_future();
        {
            std::lock_guard lock(mu_);
            tasks_.push_back([&task] { task(); });
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        return done.get();
    }

    // ---- The clipboard (each call runs on the compositor's thread)

    // The MIME types of the selection's source, or none when no client's source is the selection.
    std::optional<std::vector<std::string>> selection();
    // Live data controls and data sources (clients destroy them).
    std::size_t controls();
    std::size_t sources();
    // Asks the selection's source for its data as `mimeType`, as an application's paste does through the
    // compositor; returns the pipe's read end (the caller closes it), or -1 when no source is the selection.
    int fetch(const std::string& mimeType);
    // Another program takes the clipboard: the source that held it is cancelled.
    void takeSelection();
    // The seat went away: every data control is told it is finished.
    void finishControls();

    // ---- The pretend focused application

    // On Control+V it fetches the selection as UTF-8 `after` later, or never when unset.
    void pasteAfter(std::optional<std::chrono::milliseconds> after);
    // The times Control+V was pressed.
    std::size_t pastesAsked();
    // What it has received: pasted texts, "\n" for Return, "\t" for Tab, "#" for any other key, in that order.
    std::string typed();
    // Waits up to `limit` for typed() to become `want`; returns what it is then.
    std::string waitTyped(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds{10});

private:
    struct Source {
        wl_resource* resource;
        std::vector<std::string> types;
    };
    struct Timer {
        FakeCompositor* compositor;
        wl_event_source* source = nullptr;
    };

    wl_display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_source* wakeSource_ = nullptr;
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;

    // The compositor's thread only.
    std::list<Source> sources_;
    Source* selection_ = nullptr;
    std::vector<wl_resource*> controls_;
    bool ctrl_ = false;
    std::optional<std::chrono::milliseconds> pasteAfter_;
    std::list<Timer> timers_;
    std::string typed_;
    std::size_t pastesAsked_ = 0;

    void runTasks();
    void announce(wl_resource* control);
    void announceAll();
    void key(std::uint32_t key);
    void startPaste();
    friend struct FakeCompositorHandlers;
};
#endif
