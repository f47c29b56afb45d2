// A pseudo-terminal whose slave side is reachable under a chosen path: the
// master stays with us, the path is a symbolic link to the slave device, so a
// serial client (gpsd, a terminal program) can open the path like a port.
// The link is removed when the object goes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vxa::tools {

class PtyLink {
public:
    // Opens a pty in raw mode and links path to its slave. An existing file
    // at path is replaced only when it is a symbolic link (a stale one of an
    // earlier run); anything else is refused.
    static std::optional<PtyLink> Create(const std::string& path, std::string* error);
    ~PtyLink();
    PtyLink(PtyLink&& other) noexcept;
    PtyLink& operator=(PtyLink&&) = delete;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& SlaveName() const { return slaveName_; }

    // Waits up to timeoutMs for bytes a client wrote; empty on timeout or
    // when no client has the slave open.
    std::vector<unsigned char> Read(int timeoutMs);
    // Writes everything, waiting while the client reads slowly. Bytes for a
    // slave nobody has open are discarded, as a real line would lose them.
    void Write(const unsigned char* data, size_t length);

private:
    PtyLink(int master, int slave, std::string path, std::string slaveName);

    int master_ = -1;
    int slave_ = -1;  // kept open so the master never sees a hang-up between clients
    std::string path_;
    std::string slaveName_;
};

}  // namespace vxa::tools
