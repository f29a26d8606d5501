-- Concurrency: args (limit, timeout). State: a sorted set of leases, one
-- member per unit of cost, "token:1" ... "token:cost", each scored by when
-- it expires. A lease counts until it is released or expires, so that one
-- held by a process that died frees itself after the timeout. The key
-- expires with its last lease.
local concurrency = {}

function concurrency.check(key, now, cost, token, commit, limit, timeout)
    local repeated = redis.call('ZSCORE', key, token .. ':1') ~= false
    local alive = '(' .. int(now)
    local held = redis.call('ZCOUNT', key, alive, '+inf')
    local remaining = math.max(limit - held, 0)
    local reset = 0
    if held > 0 then
        reset = tonumber(redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')[2]) - now
    end
    local answer = answer_without_hit(repeated, cost, limit, held, remaining, reset, function()
        -- The latest a lease frees itself: one released earlier frees it sooner.
        local expiring = redis.call('ZRANGEBYSCORE', key, alive, '+inf', 'WITHSCORES',
                                    'LIMIT', held + cost - limit - 1, 1)
        return tonumber(expiring[2]) - now
    end)
    if answer then
        return unpack(answer)
    end
    if commit then
        redis.call('ZREMRANGEBYSCORE', key, '-inf', int(now))
        for i = 1, cost do
            redis.call('ZADD', key, int(now + timeout), token .. ':' .. i)
        end
        expire_in(key, math.max(reset, timeout))
    end
    return true, remaining - cost, 0, math.max(reset, timeout), repeated
end

function concurrency.release(key, token, cost)
    for i = 1, cost do
        redis.call('ZREM', key, token .. ':' .. i)
    end
end
