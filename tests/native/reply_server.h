// A RESP server on 127.0.0.1 at a free port, served by a thread of its own.
// Each command it receives is answered with what the test's responder returns
// (raw bytes, then the connection closed if asked), on any number of
// connections. The responder runs on the server's thread. Stops with the object.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ReplyServer {
public:
    struct Answer {
        std::string bytes;
        bool close_after = false;
    };
    using Responder = std::function<Answer(const std::vector<std::string>& command)>;

    explicit ReplyServer(Responder responder);
    ~ReplyServer();
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    int port() const { return port_; }
    // Connections accepted so far and not yet closed by either side.
    int open_connections() const { return open_connections_.load(); }

private:
    struct Peer {
        int fd;
        std::string received;
    };

    void serve();
    // Answers every complete command in the peer's buffer; false once closed.
    bool answer(Peer& peer);

    Responder responder_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> open_connections_{0};
    std::thread thread_;
};
