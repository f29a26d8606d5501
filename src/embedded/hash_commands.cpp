// The hash commands.
#include "embedded/commands.h"

namespace vorn {

// argv[1] is the key and argv[2] the field; a missing key and a missing field both give nil, and
// only a key of another type gives the wrong-type error.
Reply command_hget(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    const StoredHash* hash = find_value<StoredHash>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    const std::string* value = hash == nullptr ? nullptr : hash->get(argv[2]);
    return value == nullptr ? Reply::nil() : Reply::bulk(*value);
}

Reply command_hmget(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    const StoredHash* hash = find_value<StoredHash>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    std::vector<Reply> values;
    // Room for one reply per field from argv[2] on; a missing key answers nil for every field, in
    // request order.
    values.reserve(argv.size() - 2);
    for (std::size_t at = 2; at < argv.size(); ++at) {
        const std::string* value = hash == nullptr ? nullptr : hash->get(argv[at]);
        values.push_back(value == nullptr ? Reply::nil() : Reply::bulk(*value));
    }
    return Reply::array(std::move(values));
}

Reply command_hset(CommandContext& context, const CommandArgs& argv) {
    // argv holds the command, the key and then field-value pairs, so its size must be even; e.g.
    // HSET k f1 v1 f2 v2 has size 6.
    if (argv.size() % 2 != 0) {
        return Reply::error("ERR wrong number of arguments for 'hset' command");
    }
    bool wrong_type = false;
    StoredHash* hash = value_for_write<StoredHash>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    long long added = 0;
    for (std::size_t at = 2; at < argv.size(); at += 2) {
        added += hash->set(argv[at], argv[at + 1]) ? 1 : 0;
    }
    return Reply::number(added);
}

Reply command_hgetall(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    const StoredHash* hash = find_value<StoredHash>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    std::vector<Reply> items;
    if (hash != nullptr) {
        // Flattens to field, value, field, value and so on; a missing key gives an empty array.
        for (const auto& [field, value] : hash->fields()) {
            items.push_back(Reply::bulk(field));
            items.push_back(Reply::bulk(value));
        }
    }
    return Reply::array(std::move(items));
}

}  // namespace vorn
