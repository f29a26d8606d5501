-- Shared by every algorithm. Times are whole microseconds. Numbers travel to
-- Redis as decimal text made here: Lua's own conversion writes large numbers
-- in exponent form and loses digits.
--
-- Each algorithm is a table of functions, registered under its number below
-- the algorithm files:
--   check(key, now, cost, token, commit, arg, arg) returns allowed,
--     remaining, retry, reset, repeated: whether the hit fits, the hits left
--     and the wait until the limit is full again (both as they are after the
--     hit when it fits, whether or not it is applied), the wait until it
--     would fit (-1: never), and whether the key already holds this token.
--     With `commit` it also applies a hit that fits. A key that already holds
--     the token reports the hit allowed, with the figures it left, and
--     applies nothing twice.
--   refund(key, now, cost, token, arg, arg) gives back up to `cost` hits
--     still counted, never going below an empty state; a repeated token
--     gives back nothing twice. Absent where a refund means nothing.
--   release(key, token, cost) ends what the hit of `token` holds. Present
--     only where a hit holds something until it is released.
local algorithms = {}

local function int(number)
    return string.format('%d', number)
end

-- A key lives as long as its state matters, and at least one millisecond.
local function expire_in(key, microseconds)
    redis.call('PEXPIRE', key, int(math.max(1, math.ceil(microseconds / 1000))))
end

-- For the algorithms that keep a hash: true the first time a refund token is
-- seen at this key, which it then remembers.
local function first_refund(key, token)
    if redis.call('HGET', key, 'f') == token then
        return false
    end
    redis.call('HSET', key, 'f', token)
    return true
end
