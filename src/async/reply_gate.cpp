#include "async/reply_gate.h"

#include <cstddef>

namespace vorn {

namespace {

// The builders the gate wraps, taken from the first reader it is put on
// (every reader gets the same table from limit_reply_nesting).
const redisReplyObjectFunctions* inner = nullptr;

// Only the top of a reply is asked about: its elements belong to it.
bool admitted(const redisReadTask* task) {
    return task->parent != nullptr ||
           static_cast<ReplyGate*>(task->privdata)->admit_reply(task->type);
}

void* create_string(const redisReadTask* task, char* text, std::size_t length) {
    return admitted(task) ? inner->createString(task, text, length) : nullptr;
}

void* create_array(const redisReadTask* task, std::size_t elements) {
    return admitted(task) ? inner->createArray(task, elements) : nullptr;
}

void* create_integer(const redisReadTask* task, long long value) {
    return admitted(task) ? inner->createInteger(task, value) : nullptr;
}

void* create_double(const redisReadTask* task, double value, char* text, std::size_t length) {
    return admitted(task) ? inner->createDouble(task, value, text, length) : nullptr;
}

void* create_nil(const redisReadTask* task) {
    return admitted(task) ? inner->createNil(task) : nullptr;
}

void* create_bool(const redisReadTask* task, int value) {
    return admitted(task) ? inner->createBool(task, value) : nullptr;
}

redisReplyObjectFunctions* gated_functions(const redisReplyObjectFunctions& wrapped) {
    static redisReplyObjectFunctions functions = [&wrapped] {
        inner = &wrapped;
        redisReplyObjectFunctions gated = wrapped;
        gated.createString = create_string;
        gated.createArray = create_array;
        gated.createInteger = create_integer;
        gated.createDouble = create_double;
        gated.createNil = create_nil;
        gated.createBool = create_bool;
        return gated;
    }();
    return &functions;
}

}  // namespace

void gate_replies(redisReader& reader, ReplyGate& gate) noexcept {
    reader.fn = gated_functions(*reader.fn);
    reader.privdata = &gate;
}

}  // namespace vorn
