#include "client/reply_nesting.h"

namespace vorn {

namespace {

// The library's own reply builders, taken from the first fresh reader.
const redisReplyObjectFunctions* library_functions = nullptr;

// A reader's privdata points to the reader itself until a reply breaks a
// bound; then to one of these, which says which (hiredis never reads it).
char refused_depth;
char refused_length;

int nesting_depth(const redisReadTask* task) {
    int depth = 0;
    for (; task->parent != nullptr; task = task->parent) {
        ++depth;
    }
    return depth;
}

// hiredis reports a builder that returns nothing as a reader error and frees
// the partial tree, which is at most max_reply_depth deep.
void* create_array_within_bounds(const redisReadTask* task, std::size_t elements) {
    char* refused = nullptr;
    if (nesting_depth(task) >= max_reply_depth) {
        refused = &refused_depth;
    } else if (elements > max_reply_elements) {
        refused = &refused_length;
    }
    if (refused != nullptr) {
        if (task->privdata != nullptr && task->privdata != &refused_depth &&
            task->privdata != &refused_length) {
            static_cast<redisReader*>(task->privdata)->privdata = refused;
        }
        return nullptr;
    }
    return library_functions->createArray(task, elements);
}

redisReplyObjectFunctions* bounded_functions(const redisReplyObjectFunctions& library) {
    static redisReplyObjectFunctions functions = [&library] {
        library_functions = &library;
        redisReplyObjectFunctions limited = library;
        limited.createArray = create_array_within_bounds;
        return limited;
    }();
    return &functions;
}

}  // namespace

void limit_reply_nesting(redisReader& reader) noexcept {
    reader.fn = bounded_functions(*reader.fn);
    reader.privdata = &reader;
}

std::string reply_error_text(const redisContext& connection) {
    const void* refused = connection.reader != nullptr ? connection.reader->privdata : nullptr;
    if (refused == &refused_depth) {
        return "reply nested deeper than " + std::to_string(max_reply_depth) + " levels";
    }
    if (refused == &refused_length) {
        return "reply array of more than " + std::to_string(max_reply_elements) + " elements";
    }
    return connection.errstr;
}

}  // namespace vorn
