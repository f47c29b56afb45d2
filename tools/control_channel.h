// The control channel of a running `serve`: a Unix socket that takes one
// scenario command per connection and answers with the result lines `run`
// would print, then "= STATUS" (0 held, 1 failed, 2 not understood).
//
// The socket is the owner's alone: created with mode 0600, a path that is
// something else than a stale socket is never replaced, and a peer whose
// user is neither ours nor root is turned away.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/stop_signal.h"

namespace vxa::tools {

struct ControlReply {
    std::vector<std::string> lines;
    int status = 0;
};

class ControlSocket {
public:
    // Fails with a reason when the path is taken (another serve listens
    // there, or it is no socket) or cannot be created.
    static std::optional<ControlSocket> Listen(const std::string& path, std::string* error);
    ~ControlSocket();  // closes and removes the socket
    ControlSocket(ControlSocket&& other) noexcept;
    ControlSocket& operator=(ControlSocket&&) = delete;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::string& Path() const { return path_; }

    // Waits up to timeoutMs (-1: no limit) for one client, or for the stop;
    // answers its command through `execute`. False when nobody came with a
    // command (a peer that only checked whether someone listens, as a
    // second serve does).
    template <typename Execute>
    bool ServeOne(int timeoutMs, Execute&& execute, const StopSignal* stop = nullptr)
    {
        const int peer = AcceptPeer(timeoutMs, stop);
        if (peer < 0) {
            return false;
        }
        std::optional<std::string> command = ReadCommand(peer);
        if (!command) {
            Answer(peer, {{"no command received"}, 2});
            return false;
        }
        Answer(peer, execute(*command));
        return true;
    }

private:
    ControlSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int AcceptPeer(int timeoutMs, const StopSignal* stop);
    static std::optional<std::string> ReadCommand(int peer);
    static void Answer(int peer, const ControlReply& reply);

    int fd_ = -1;
    std::string path_;
};

// `vxagnss-sim ctl SOCKET COMMAND`: prints the answer's lines; the exit
// status is the answer's, or 2 when the socket cannot be reached.
int RunControlClient(const std::string& path, const std::string& command, std::ostream& out, std::ostream& err);

}  // namespace vxa::tools
