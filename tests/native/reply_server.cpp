/*
 * Runs a one-thread RESP server for tests. The constructor binds a loopback socket on a free port,
 * opens a wake pipe and starts serve(), which polls the pipe, the listener and every peer. Bytes
 * from a peer pile up in its buffer, and answer() cuts whole commands from the front with
 * take_command() and sends the responder's bytes for each. The destructor writes one byte to the
 * pipe so that serve() closes its peers and returns before the descriptors are closed.
 */
#include "reply_server.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads "<prefix><number>\r\n" at offset; advances it past the line.
std::optional<long> read_header(const std::string& buffer, std::size_t& offset, char prefix) {
    // With no full line yet there is nothing to read. The prefix check stops a line of another
    // type from being taken for this header.
    const std::size_t end = buffer.find("\r\n", offset);
    if (end == std::string::npos || buffer[offset] != prefix) {
        return std::nullopt;
    }
    // strtol stops at the '\r', so "*3\r\n" gives 3 and offset moves just past the CRLF.
    const long value = std::strtol(buffer.c_str() + offset + 1, nullptr, 10);
    offset = end + 2;
    return value;
}

// One command (an array of bulk strings) from the front of buffer, or nothing
// while it is incomplete. Consumes what it parsed.
std::optional<std::vector<std::string>> take_command(std::string& buffer) {
    std::size_t offset = 0;
    const std::optional<long> count = buffer.empty() ? std::nullopt : read_header(buffer, offset, '*');
    if (!count) {
        return std::nullopt;
    }
    std::vector<std::string> command;
    for (long index = 0; index < *count; ++index) {
        // An argument that would start past the end of the buffer means more bytes are still to
        // come.
        if (offset >= buffer.size()) {
            return std::nullopt;
        }
        const std::optional<long> length = read_header(buffer, offset, '$');
        // A bulk string needs its length plus the trailing CRLF. For example, "$3\r\nabc\r\n"
        // needs 5 bytes after its header.
        if (!length || buffer.size() < offset + *length + 2) {
            return std::nullopt;
        }
        command.push_back(buffer.substr(offset, *length));
        offset += *length + 2;
    }
    // Nothing is erased until the whole command has parsed. An incomplete command is therefore
    // parsed again from its start once more bytes arrive.
    buffer.erase(0, offset);
    return command;
}

void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process. The loop resends after partial writes.
        const ssize_t written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(written);
    }
}

}  // namespace

ReplyServer::ReplyServer(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(wake_) != 0) {
        throw std::runtime_error("cannot serve on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, after every descriptor it polls is open.
    thread_ = std::thread([this] { serve(); });
}

ReplyServer::~ReplyServer() {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
}

void ReplyServer::serve() {
    std::vector<Peer> peers;
    for (;;) {
        // The list is rebuilt each round because peers come and go. Index 0 is the wake pipe, 1 is
        // the listener, and peer i sits at i + 2.
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Peer& peer : peers) {
            watched.push_back({peer.fd, POLLIN, 0});
        }
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if (watched[0].revents != 0) {
            break;
        }
        std::vector<Peer> still_open;
        for (std::size_t index = 0; index < peers.size(); ++index) {
            Peer& peer = peers[index];
            // A peer with no event keeps its place. One that answer() reports closed, by EOF,
            // error or close_after, is closed and no longer counted.
            if (watched[index + 2].revents == 0 || answer(peer)) {
                still_open.push_back(std::move(peer));
            } else {
                ::close(peer.fd);
                --open_connections_;
            }
        }
        peers = std::move(still_open);
        // The new peer is added after the loop above, so it has no entry in this round's watched
        // list.
        if (watched[1].revents & POLLIN) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                peers.push_back({fd, {}});
                ++open_connections_;
            }
        }
    }
    for (const Peer& peer : peers) {
        ::close(peer.fd);
    }
}

bool ReplyServer::answer(Peer& peer) {
    char chunk[4096];
    // One recv per readable event. The chunk may hold several commands or only part of one, hence
    // the loop below.
    const ssize_t received = ::recv(peer.fd, chunk, sizeof(chunk), 0);
    if (received <= 0) {
        return false;
    }
    peer.received.append(chunk, static_cast<std::size_t>(received));
    while (std::optional<std::vector<std::string>> command = take_command(peer.received)) {
        const Answer reply = responder_(*command);
        send_all(peer.fd, reply.bytes);
        // Stopping here drops any later commands already in the buffer.
        if (reply.close_after) {
            return false;
        }
    }
    return true;
}
