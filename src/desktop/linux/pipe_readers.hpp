// Who else holds a pipe open. A Wayland application reads a clipboard transfer from a pipe and takes the text only
// once it has read the end and closed its side; nothing in the protocol says when, but /proc shows it.
#pragma once

#include <string>
#include <vector>

namespace pipes {

class Readers {
public:
    // The other processes' descriptors of the pipe `fd` belongs to (scanned once, through /proc). None are seen
    // where /proc hides them (another user's processes) or when `fd` isn't a pipe.
    static Readers of(int fd);

    // Whether any of them still has the pipe open; forgets those that closed it.
    bool open();
    bool empty() const { return paths_.empty(); }

private:
    std::string link_;                // "pipe:[inode]", as /proc names the pipe
    std::vector<std::string> paths_;  // /proc/PID/fd/N of each descriptor
};

}  // namespace pipes
