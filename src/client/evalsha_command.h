// EvalshaCommand: the argument list of one EVALSHA, built once per call. It
// points into the caller's digest and keys without copying them, so those
// must outlive it; the decimal texts of the arguments live inside it. Neither
// copied nor moved (the list points into itself). Throws only std::bad_alloc.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class EvalshaCommand {
public:
    EvalshaCommand(std::string_view script_sha, const std::vector<std::string>& keys,
                   const std::vector<long long>& args)
        : decimals_(1 + args.size()) {
        const std::size_t argc = 3 + keys.size() + args.size();
        argv_.reserve(argc);
        lengths_.reserve(argc);
        add("EVALSHA", 7);
        add(script_sha.data(), script_sha.size());
        add_decimal(decimals_[0], static_cast<unsigned long long>(keys.size()));
        for (const std::string& key : keys) {
            add(key.data(), key.size());
        }
        for (std::size_t index = 0; index < args.size(); ++index) {
            add_decimal(decimals_[index + 1], args[index]);
        }
    }

    // The pointers in argv_ point into decimals_: a copy or a move would
    // keep pointing into the original.
    EvalshaCommand(const EvalshaCommand&) = delete;
    EvalshaCommand& operator=(const EvalshaCommand&) = delete;
    EvalshaCommand(EvalshaCommand&&) = delete;
    EvalshaCommand& operator=(EvalshaCommand&&) = delete;

    int argc() const { return static_cast<int>(argv_.size()); }
    const char* const* argv() const { return argv_.data(); }
    const std::size_t* lengths() const { return lengths_.data(); }

private:
    // Room for any 64-bit value in decimal, "-9223372036854775808" included.
    using DecimalText = std::array<char, 20>;

    void add(const char* bytes, std::size_t length) {
        argv_.push_back(bytes);
        lengths_.push_back(length);
    }

    template <typename Integer>
    void add_decimal(DecimalText& text, Integer value) {
        const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
        add(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    }

    // Sized once up front, so the pointers taken into it never move.
    std::vector<DecimalText> decimals_;
    std::vector<const char*> argv_;
    std::vector<std::size_t> lengths_;
};

}  // namespace vorn
