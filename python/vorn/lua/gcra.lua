-- GCRA: args (interval, burst). State: hash t = the theoretical arrival time
-- (when the identity is back to a full burst), r = the tokens of the latest
-- hits and refunds, e = when the key expires. The expiry is
-- set with a burst's worth to spare, so that a steady stream of hits renews
-- it only now and then.
local gcra = {}

function gcra.check(key, now, cost, token, commit, interval, burst)
    local state = redis.call('HMGET', key, 't', 'r', 'e')
    local repeated = holds_token(state[2], token)
    local arrival = math.max(tonumber(state[1]) or 0, now)
    local capacity = burst * interval
    local remaining = math.max(math.floor((capacity - (arrival - now)) / interval), 0)
    if repeated then
        return true, remaining, 0, arrival - now, true
    end
    if cost > burst then
        return false, remaining, -1, arrival - now, repeated
    end
    local next_arrival = arrival + cost * interval
    local allowed_at = next_arrival - capacity
    if allowed_at > now then
        return false, remaining, allowed_at - now, arrival - now, repeated
    end
    if commit then
        local expires = tonumber(state[3]) or 0
        if next_arrival > expires then
            expires = next_arrival + capacity
            redis.call('HSET', key, 't', int(next_arrival), 'r', with_token(state[2], token),
                       'e', int(expires))
            expire_in(key, expires - now)
        else
            redis.call('HSET', key, 't', int(next_arrival), 'r', with_token(state[2], token))
        end
    end
    return true, math.floor((capacity - (next_arrival - now)) / interval), 0, next_arrival - now, repeated
end

-- Moves the arrival time back by the cost, never before now (a full burst).
function gcra.refund(key, now, cost, token, interval, burst)
    local arrival = tonumber(redis.call('HGET', key, 't'))
    if arrival and first_refund(key, token) then
        redis.call('HSET', key, 't', int(math.max(arrival - cost * interval, now)))
    end
end
