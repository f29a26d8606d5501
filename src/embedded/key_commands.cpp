// The commands on keys of any type, and the server's clock.
#include <cctype>
#include <limits>

#include "embedded/commands.h"
#include "embedded/number_text.h"

namespace vorn {

Reply command_del(CommandContext& context, const CommandArgs& argv) {
    long long removed = 0;
    for (std::size_t at = 1; at < argv.size(); ++at) {
        // find comes first so an expired key, which find drops and reports absent, is not counted
        // as removed.
        if (context.keys.find(argv[at], context.now_ms) != nullptr && context.keys.erase(argv[at])) {
            ++removed;
        }
    }
    return Reply::number(removed);
}

Reply command_exists(CommandContext& context, const CommandArgs& argv) {
    long long found = 0;
    for (std::size_t at = 1; at < argv.size(); ++at) {
        // A key named twice counts twice; expired keys count as absent.
        found += context.keys.find(argv[at], context.now_ms) != nullptr ? 1 : 0;
    }
    return Reply::number(found);
}

namespace {

// The expiry of PEXPIRE and PEXPIREAT, at `when` (milliseconds since 1970)
// with the options from argv[3] on; a time already past deletes the key.
Reply set_expiry(CommandContext& context, const CommandArgs& argv, long long when) {
    bool nx = false, xx = false, gt = false, lt = false;
    // Options are case-insensitive and may repeat; an unknown one is an error before the key is
    // even looked up.
    for (std::size_t at = 3; at < argv.size(); ++at) {
        std::string option = argv[at];
        for (char& c : option) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        nx |= option == "NX";
        xx |= option == "XX";
        gt |= option == "GT";
        lt |= option == "LT";
        if (option != "NX" && option != "XX" && option != "GT" && option != "LT") {
            return Reply::error("ERR Unsupported option " + argv[at]);
        }
    }
    // e.g. NX with GT is refused here, but XX with GT is allowed.
    if (nx && (xx || gt || lt)) {
        return Reply::error("ERR NX and XX, GT or LT options at the same time are not compatible");
    }
    if (gt && lt) {
        return Reply::error("ERR GT and LT options at the same time are not compatible");
    }
    StoredKey* stored = context.keys.find(argv[1], context.now_ms);
    if (stored == nullptr) {
        return Reply::number(0);
    }
    // With current 5000 and when 4000, GT leaves the key (answers 0) while LT sets it; with no
    // expiry, GT never sets and LT always may.
    const long long current = stored->expires_at_ms;
    // A key without an expiry counts as one that never expires.
    if ((nx && current >= 0) || (xx && current < 0) || (gt && (current < 0 || when <= current)) ||
        (lt && current >= 0 && when >= current)) {
        return Reply::number(0);
    }
    // A time at or before now deletes the key and still answers 1.
    if (when <= context.now_ms) {
        context.keys.erase(argv[1]);
    } else {
        stored->expires_at_ms = when;
    }
    return Reply::number(1);
}

}  // namespace

Reply command_pexpire(CommandContext& context, const CommandArgs& argv) {
    long long milliseconds = 0;
    if (!parse_integer(argv[2], milliseconds)) {
        return Reply::error(replies::not_integer);
    }
    // Guards now_ms + milliseconds against overflow; a negative duration passes and yields a past
    // time, which deletes the key.
    if (milliseconds > std::numeric_limits<long long>::max() - context.now_ms) {
        return Reply::error("ERR invalid expire time in 'pexpire' command");
    }
    return set_expiry(context, argv, context.now_ms + milliseconds);
}

Reply command_pexpireat(CommandContext& context, const CommandArgs& argv) {
    long long when = 0;
    if (!parse_integer(argv[2], when)) {
        return Reply::error(replies::not_integer);
    }
    // The absolute time passes straight through; a past one deletes the key in set_expiry.
    return set_expiry(context, argv, when);
}

Reply command_pexpiretime(CommandContext& context, const CommandArgs& argv) {
    const StoredKey* stored = context.keys.find(argv[1], context.now_ms);
    // -2 for a missing key, else the stored expiry, which is -1 when none is set.
    return Reply::number(stored == nullptr ? -2 : stored->expires_at_ms);
}

Reply command_pttl(CommandContext& context, const CommandArgs& argv) {
    const StoredKey* stored = context.keys.find(argv[1], context.now_ms);
    if (stored == nullptr) {
        return Reply::number(-2);
    }
    // Remaining milliseconds, e.g. expiry 10500 at now 10000 gives 500; find has already dropped
    // keys past their expiry.
    return Reply::number(stored->expires_at_ms < 0 ? -1 : stored->expires_at_ms - context.now_ms);
}

Reply command_type(CommandContext& context, const CommandArgs& argv) {
    const StoredKey* stored = context.keys.find(argv[1], context.now_ms);
    if (stored == nullptr) {
        return Reply::status("none");
    }
    // Only two stored types exist, so anything not a hash is a sorted set.
    return Reply::status(std::holds_alternative<StoredHash>(stored->value) ? "hash" : "zset");
}

Reply command_time(CommandContext& context, const CommandArgs&) {
    const long long now = context.clock.now_us();
    // Splits microseconds into whole seconds and the remainder, e.g. 5123456 gives 5 and 123456.
    return Reply::array({Reply::bulk(std::to_string(now / 1000000)),
                         Reply::bulk(std::to_string(now % 1000000))});
}

Reply command_ping(CommandContext&, const CommandArgs& argv) {
    if (argv.size() > 2) {
        return Reply::error("ERR wrong number of arguments for 'ping' command");
    }
    // With a message PING echoes it as a bulk string; without one it answers the PONG status.
    return argv.size() == 2 ? Reply::bulk(argv[1]) : Reply::status("PONG");
}

}  // namespace vorn
