// ReplyError: an error reply of the server, parsed once where the reply is
// read: its code (the reply's first word, e.g. NOSCRIPT, MOVED, WRONGPASS),
// its whole text, and for MOVED and ASK the slot and the address they name.
// Callers decide by the code, never by the text. Pure functions; never throw
// but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

enum class ErrorCode {
    none,  // not an error reply (a failure to reach the server, a bad reply)
    noscript,
    moved,
    ask,
    try_again,
    cluster_down,
    no_auth,
    wrong_pass,
    loading,
    busy,
    read_only,
    wrong_type,
    other,  // ERR and every code not listed
};

struct ReplyError {
    ErrorCode code = ErrorCode::none;
    std::string text;  // the server's words, whole
    // MOVED and ASK: where the slot is served. An empty host means the
    // answering node's own (the cluster does not know its address).
    int slot = -1;
    std::string host;
    int port = 0;
};

// Parses an error reply's text. A MOVED or ASK whose slot or address cannot
// be read is `other`.
ReplyError parse_reply_error(std::string_view text);

using ErrorParser = ReplyError (*)(std::string_view text);

}  // namespace vorn
