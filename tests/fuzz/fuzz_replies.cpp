// libFuzzer target: arbitrary bytes from a server, parsed by hiredis's reader
// with the module's nesting bound, every complete reply decoded as an EVALSHA
// reply. Only a value or std::runtime_error may come out; the sanitizers
// catch the rest.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <hiredis/hiredis.h>

#include "client/eval_reply.h"
#include "client/hiredis_handles.h"
#include "client/reply_nesting.h"

namespace {

struct ReaderDeleter {
    void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
    vorn::limit_reply_nesting(*reader);
    if (redisReaderFeed(reader.get(), reinterpret_cast<const char*>(data), size) != REDIS_OK) {
        return 0;
    }
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr) {
            return 0;
        }
        const vorn::ReplyPtr reply(static_cast<redisReply*>(raw));
        try {
            vorn::decode_eval_reply(*reply);
        } catch (const std::runtime_error&) {
        }
    }
}
