-- Fixed window: args (limit, period). State: hash w = the window number
-- (time / period), c = the hits counted in it, r = the tokens of the latest
-- hits and refunds. The key expires when its window ends.
local fixed_window = {}

-- A client whose clock lags counts in the newest window already seen: a
-- window never opens twice.
local function current_window(now, period, stored_window)
    return math.max(math.floor(now / period), stored_window)
end

function fixed_window.check(key, now, cost, token, commit, limit, period)
    local state = redis.call('HMGET', key, 'w', 'c', 'r')
    local repeated = holds_token(state[3], token)
    local stored_window = tonumber(state[1]) or -1
    local window = current_window(now, period, stored_window)
    local count = window == stored_window and tonumber(state[2]) or 0
    local until_end = (window + 1) * period - now
    if window > math.floor(now / period) then
        -- A clock ahead of this one opened the window. By this clock it
        -- would last that clock's whole lead too, but it ends for everyone
        -- when the opener's window does: when the key, set to expire then,
        -- expires on the server.
        local ttl = redis.call('PTTL', key)
        if ttl > 0 then
            until_end = math.min(until_end, ttl * 1000)
        end
    end
    local remaining = limit - count
    local reset = count > 0 and until_end or 0
    local answer = answer_without_hit(repeated, cost, limit, count, remaining, reset, function()
        return until_end
    end)
    if answer then
        return unpack(answer)
    end
    if commit then
        redis.call('HSET', key, 'w', int(window), 'c', int(count + cost), 'r', with_token(state[3], token))
        if count == 0 then
            expire_in(key, until_end)
        end
    end
    return true, remaining - cost, 0, until_end, repeated
end

-- Hits of earlier windows no longer count: only the current one gives back.
function fixed_window.refund(key, now, cost, token, limit, period)
    local state = redis.call('HMGET', key, 'w', 'c')
    local stored_window = tonumber(state[1])
    if stored_window and current_window(now, period, stored_window) == stored_window
            and first_refund(key, token) then
        redis.call('HSET', key, 'c', int(math.max(tonumber(state[2]) - cost, 0)))
    end
end
