#include "desktop/linux/x11_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/linux/key_plan.hpp"
#include "desktop/linux/x11_session.hpp"

namespace x11 {

TypingOptions typingOptions;

namespace {

using namespace detail;

// Text characters map to keysyms directly for Latin-1 and through the Unicode keysym range beyond.
KeySym keysymFor(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

std::vector<Step> stepsFor(const std::string& text, bool paste, AfterKey after) {
    std::vector<Step> steps;
    for (const keys::KeyStep& s : keys::keySteps(text, paste, after)) {
        switch (s.kind) {
        case keys::KeyStep::character: steps.push_back({keysymFor(s.ch)}); break;
        case keys::KeyStep::enter: steps.push_back({XK_Return}); break;
        case keys::KeyStep::tab: steps.push_back({XK_Tab}); break;
        case keys::KeyStep::paste: steps.push_back({NoSymbol, true}); break;
        }
    }
    return steps;
}

// Work for a connection: runs on its thread with the open session and the flag that says the caller gave up.
using Task = std::function<Error(Session&, const std::atomic<bool>& givenUp)>;

// A display connection served by a thread of its own: a call the server never answers holds that thread, not the
// caller, and the caller gives the connection up.
class Worker {
public:
    explicit Worker(std::string name) : shared_(std::make_shared<Shared>()) {
        shared_->session.name = std::move(name);
        // The session lives inside `Shared`, so the pointer lasts as long as the session calls it.
        shared_->session.proofWaited = [s = shared_.get()](std::chrono::milliseconds took) {
            std::lock_guard lock(s->mu);
            s->proofTime += took;
            s->cv.notify_all();
        };
        std::thread([s = shared_] { run(s); }).detach();
    }
    ~Worker() {
        {
            std::lock_guard lock(shared_->mu);
            shared_->stop = true;
        }
        shared_->cv.notify_all();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const std::string& name() const { return shared_->session.name; }

    // Runs `task` on the worker's thread; nullopt when it didn't finish within `limit` plus the time it spent
    // waiting for windows to prove they had read its keys (bounded on the worker's thread).
    std::optional<Error> run(Task task, std::chrono::milliseconds limit, bool& broken) {
        std::unique_lock lock(shared_->mu);
        shared_->task = std::move(task);
        shared_->result.reset();
        shared_->proofTime = {};
        shared_->cv.notify_all();
        const auto start = std::chrono::steady_clock::now();
        auto deadline = [&] { return start + limit + shared_->proofTime; };
        while (!shared_->result && std::chrono::steady_clock::now() < deadline())
            shared_->cv.wait_until(lock, deadline());
        if (!shared_->result) {
            // Counted and stopped under the lock, so the thread uncounts itself exactly once if it ever returns.
            shared_->stop = true;
            shared_->givenUp = true;
            ++stuck;
            return std::nullopt;
        }
        broken = shared_->broken;
        return std::move(shared_->result);
    }

    // Connections given up while a call still waits on their server.
    static std::atomic<int> stuck;

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Task> task;
        std::optional<Error> result;
        bool stop = false, broken = false;
        std::chrono::milliseconds proofTime{0};
        std::atomic<bool> givenUp{false};
        Session session;
    };
    std::shared_ptr<Shared> shared_;

    static void run(const std::shared_ptr<Shared>& s) {
        bool opened = false;
        std::unique_lock lock(s->mu);
        for (;;) {
            s->cv.wait(lock, [&] { return s->stop || s->task.has_value(); });
            if (s->stop) return;
            Task task = std::move(*s->task);
            s->task.reset();
            lock.unlock();
            Error e;
            if (!opened) {
                e = s->session.open();
                opened = !e;
            }
            if (opened && hungUp(s->session.dpy)) {
                // The server went away between two tasks (a new login brings a new server under the same name):
                // nothing was sent yet, so open the display afresh.
                e = s->session.reopen();
                opened = !e;
            }
            if (opened) e = task(s->session, s->givenUp);
            lock.lock();
            s->session.lost = connectionLost;
            s->broken = !opened || connectionLost;
            s->result = std::move(e);
            s->cv.notify_all();
            if (s->stop) {
                // Given up while waiting: the caller counted this thread as stuck.
                --stuck;
                return;
            }
        }
    }
};

std::atomic<int> Worker::stuck{0};

// More connections given up than this and the server is taken as gone for good: scans fail at once instead of
// leaving one more thread waiting on it.
constexpr int maxStuck = 3;

// The connection scans type on. Never destroyed: at exit its thread may still be inside Xlib.
struct Current {
    std::mutex mu;
    std::unique_ptr<Worker> worker;
};
Current& current() {
    static auto* c = new Current;
    return *c;
}

// Runs `task` on the connection to `display`, opening one when there is none or the last one broke.
Error onDisplay(const std::string& display, Task task, std::chrono::milliseconds limit = typingOptions.limit) {
    Current& c = current();
    std::lock_guard lock(c.mu);
    auto& worker = c.worker;
    if (worker && worker->name() != display) worker.reset();
    if (!worker) {
        if (Worker::stuck >= maxStuck)
            return plain::told(plain::errScreenNotAnswering, "x11", "the X server of display " + display +
                               " isn't answering: " + std::to_string(maxStuck) + " connections given up");
        worker = std::make_unique<Worker>(display);
    }
    bool broken = false;
    std::optional<Error> result = worker->run(std::move(task), limit, broken);
    if (!result) {
        worker.reset();
        return plain::told(plain::errScreenNotAnswering, "x11", "the X server of display " + display +
                           " didn't answer within " + std::to_string(limit.count()) + " ms");
    }
    if (broken) worker.reset();
    return *result;
}

}  // namespace

Error typeKeys(const std::string& display, const std::string& text, bool paste, AfterKey after) {
    std::vector<Step> steps = stepsFor(text, paste, after);
    if (steps.empty()) return {};
    const auto limit = typingOptions.limit + typingOptions.perKey * static_cast<long>(steps.size());
    return onDisplay(
        display,
        [steps = std::move(steps), delay = typingOptions.keyDelay](Session& s, const std::atomic<bool>& givenUp) {
            return s.type(steps, delay, givenUp);
        },
        limit);
}

}  // namespace x11
