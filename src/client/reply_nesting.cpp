#include "client/reply_nesting.h"

#include <cstddef>

namespace vorn {

namespace {

// The library's own reply builders, taken from the first fresh reader.
const redisReplyObjectFunctions* library_functions = nullptr;

int nesting_depth(const redisReadTask* task) {
    int depth = 0;
    for (; task->parent != nullptr; task = task->parent) {
        ++depth;
    }
    return depth;
}

// hiredis reports a builder that returns nothing as a reader error and frees
// the partial tree, which is at most max_reply_depth deep.
void* create_array_within_depth(const redisReadTask* task, std::size_t elements) {
    if (nesting_depth(task) >= max_reply_depth) {
        return nullptr;
    }
    return library_functions->createArray(task, elements);
}

redisReplyObjectFunctions* depth_limited_functions(const redisReplyObjectFunctions& library) {
    static redisReplyObjectFunctions functions = [&library] {
        library_functions = &library;
        redisReplyObjectFunctions limited = library;
        limited.createArray = create_array_within_depth;
        return limited;
    }();
    return &functions;
}

}  // namespace

void limit_reply_nesting(redisReader& reader) noexcept {
    reader.fn = depth_limited_functions(*reader.fn);
}

}  // namespace vorn
