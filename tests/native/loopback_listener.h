// A TCP listener on 127.0.0.1 at a free port. The kernel completes connections
// into its backlog without an accept, which is all that opening a pool needs.
#pragma once

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
