-- Sliding log: args (limit, period). State: a sorted set with one member per
-- hit, scored by its time; a hit at time s counts while now - period < s.
-- Members are the hit's token and its number, "token:1" ... "token:cost".
-- Hits that have left the window are dropped, and the expiry renewed with a
-- period to spare, whenever the key would otherwise expire within a period.
-- A refund leaves the member "refund:token" scored 0, which no window counts.
local sliding_log = {}

function sliding_log.check(key, now, cost, token, commit, limit, period)
    local repeated = redis.call('ZSCORE', key, token .. ':1') ~= false
    local window_start = '(' .. int(now - period)
    local count = redis.call('ZCOUNT', key, window_start, '+inf')
    local remaining = math.max(limit - count, 0)
    local reset, newest = 0, now
    if count > 0 then
        local latest = tonumber(redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')[2])
        reset = latest + period - now
        -- A client whose clock runs ahead may have logged hits later than now.
        newest = math.max(latest, now)
    end
    local answer = answer_without_hit(repeated, cost, limit, count, remaining, reset, function()
        -- The oldest hits have to leave until this one fits.
        local leaving = redis.call('ZRANGEBYSCORE', key, window_start, '+inf', 'WITHSCORES',
                                   'LIMIT', count + cost - limit - 1, 1)
        return tonumber(leaving[2]) + period - now
    end)
    if answer then
        return unpack(answer)
    end
    local needed = newest + period - now
    if commit then
        for i = 1, cost do
            redis.call('ZADD', key, int(now), token .. ':' .. i)
        end
        if redis.call('PTTL', key) * 1000 < needed then
            redis.call('ZREMRANGEBYSCORE', key, '-inf', int(now - period))
            expire_in(key, needed + period)
        end
    end
    return true, remaining - cost, 0, needed, repeated
end

-- Takes out the newest hits still in the window.
function sliding_log.refund(key, now, cost, token, limit, period)
    if redis.call('EXISTS', key) == 0 or redis.call('ZADD', key, 'NX', 0, 'refund:' .. token) == 0 then
        return
    end
    local newest = redis.call('ZREVRANGEBYSCORE', key, '+inf', '(' .. int(now - period), 'LIMIT', 0, cost)
    -- In parts: Lua unpacks at most a few thousand values into one call.
    for first = 1, #newest, 1000 do
        redis.call('ZREM', key, unpack(newest, first, math.min(first + 999, #newest)))
    end
end
