/*
 * Sends SCRIPT LOAD with the script text on a leased connection and returns the digest decoded
 * from the reply, logging only the text's length and the digest.
 */
#include <cstddef>

#include "client/command_replies.h"
#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/redis_client.h"

namespace vorn {

std::string RedisClient::load_script(const std::string& script_content) {
    records_.write(spdlog::level::debug, "load_script: content_len={}", script_content.size());
    // The text is captured by reference; the lambda runs within this call, so the pointer in argv
    // stays valid while the command is sent.
    return run([this, &script_content](ConnectionGuard& lease) {
        // Explicit lengths: the whole script reaches the server, NUL bytes included.
        const char* const argv[] = {"SCRIPT", "LOAD", script_content.data()};
        const std::size_t lengths[] = {6, 4, script_content.size()};
        const ReplyPtr reply = send_command(lease, 3, argv, lengths,
                                            "Redis SCRIPT LOAD command failed (Network error?)");
        std::string digest = decode_load_reply(*reply, options_.parse_error);
        records_.write(spdlog::level::debug, "load_script: Cached successfully. SHA={}", digest);
        return digest;
    });
}

}  // namespace vorn
