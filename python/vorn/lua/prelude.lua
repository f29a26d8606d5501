-- Shared by every algorithm. Times are whole microseconds. Numbers travel to
-- Redis as decimal text made here: Lua's own conversion writes large numbers
-- in exponent form and loses digits.
--
-- An algorithm is called as algorithm(key, now, cost, token, commit, arg, arg)
-- and returns allowed, remaining, retry, reset, repeated: whether the hit
-- fits, the hits left, the wait until it would fit (-1: never), the wait
-- until the limit is full again, and whether the key already holds this
-- token. With `commit` it also applies an allowed hit, and then reports the
-- figures after it; a repeated token applies nothing twice.
local algorithms = {}

local function int(number)
    return string.format('%d', number)
end

-- A key lives as long as its state matters, and at least one millisecond.
local function expire_in(key, microseconds)
    redis.call('PEXPIRE', key, int(math.max(1, math.ceil(microseconds / 1000))))
end
