// Pinned: a base for an object that is neither copied nor moved, because
// others keep its address (fork handlers, loop callbacks, Python objects).
#pragma once

namespace vorn {

class Pinned {
public:
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Pinned(Pinned&&) = delete;
    Pinned& operator=(Pinned&&) = delete;

protected:
    Pinned() = default;
    ~Pinned() = default;
};

}  // namespace vorn
