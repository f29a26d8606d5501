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

-- The algorithms that keep a hash store the tokens of the latest hits and
-- refunds applied at the key in its field 'r', newest last, so that a repeat
-- is recognised even when other calls on the identity came between: a
-- pipelined burst whose replies were lost is sent again call by call, each
-- repeat after the whole burst ran. Bounded, so that a busy key stays small:
-- a repeat is found while fewer than HISTORY_SIZE later calls were applied.
local HISTORY_SIZE = 32

local function holds_token(history, token)
    return history ~= false and history ~= nil
        and string.find(' ' .. history .. ' ', ' ' .. token .. ' ', 1, true) ~= nil
end

local function with_token(history, token)
    if not history or history == '' then
        return token
    end
    history = history .. ' ' .. token
    local _, separators = string.gsub(history, ' ', ' ')
    if separators >= HISTORY_SIZE then
        history = string.sub(history, string.find(history, ' ', 1, true) + 1)
    end
    return history
end

-- The answer of a check that leaves the key as it is, or nil when the hit
-- fits and costs something, so that the algorithm applies it. `used` hits
-- of `limit` are counted; a repeated token reports the hit allowed again, a
-- cost above the limit never fits, a cost above what is left fits after
-- `wait()` (called only then: it may ask the server), and a cost of 0 fits.
local function answer_without_hit(repeated, cost, limit, used, remaining, reset, wait)
    if repeated then
        return {true, remaining, 0, reset, true}
    end
    if cost > limit then
        return {false, remaining, -1, reset, false}
    end
    if used + cost > limit then
        return {false, remaining, wait(), reset, false}
    end
    if cost == 0 then
        return {true, remaining, 0, reset, false}
    end
    return nil
end

-- For a refund: true the first time its token is seen at this key, which
-- then remembers it among the hits' tokens.
local function first_refund(key, token)
    local history = redis.call('HGET', key, 'r')
    if holds_token(history, token) then
        return false
    end
    redis.call('HSET', key, 'r', with_token(history, token))
    return true
end

-- Exact floor(a * b / c) and its remainder, for whole numbers a, b >= 0 and
-- 0 < c <= 2^52 whose product may pass 2^53, beyond which doubles are not
-- exact (a billion hits a month makes 2.7e21 hit-microseconds); the quotient
-- must stay below 2^53. math.fmod is exact on doubles, unlike Lua's %.
local function divide(a, c)
    local r = math.fmod(a, c)
    return (a - r) / c, r
end

local function mul_div(a, b, c)
    if a * b < 2^53 then
        return divide(a * b, c)
    end
    -- a * b = (qa c + ra)(qb c + rb): all but ra * rb divides exactly.
    local qa, ra = divide(a, c)
    local qb, rb = divide(b, c)
    local q = qa * qb * c + qa * rb + ra * qb
    -- ra * rb by long multiplication, in digits of rb small enough that
    -- ra * digit and the remainder shifted by a digit stay below 2^53.
    local base = 2
    while c * base * 2 <= 2^53 do
        base = base * 2
    end
    local digits = {}
    while rb > 0 do
        local rest, digit = divide(rb, base)
        digits[#digits + 1], rb = digit, rest
    end
    local low, r = 0, 0
    for i = #digits, 1, -1 do
        local carry
        carry, r = divide(r * base, c)
        local whole, part = divide(ra * digits[i], c)
        low = low * base + carry + whole
        r = r + part
        if r >= c then
            low, r = low + 1, r - c
        end
    end
    return q + low, r
end

local function mul_div_up(a, b, c)
    local q, r = mul_div(a, b, c)
    return r > 0 and q + 1 or q
end
