-- Sliding window counter: args (limit, period). State: hash w = the window
-- number, c = the hits in that window, p = the hits in the one before it,
-- r = the tokens of the latest hits and refunds. The
-- previous window counts in proportion to the part of it still inside the
-- last period, rounded down. The key expires when the window after its own
-- ends.
local sliding_window = {}

-- The previous window's hits still weighing `elapsed` into the current one,
-- rounded down. Quotas of a billion over a month pass 2^53 in the product:
-- mul_div keeps it exact.
local function still_weighing(previous, elapsed, period)
    return (mul_div(previous, period - elapsed, period))
end

-- Microseconds from `elapsed` (into the current window) until the weighted
-- count is at most `budget`, with no more hits. Needs budget >= 0.
local function sliding_wait(previous, current, elapsed, period, budget)
    if still_weighing(previous, elapsed, period) + current <= budget then
        return 0
    end
    if current <= budget then
        -- The previous window's weight alone has to shrink, within this window.
        return period + 1 - mul_div_up(budget - current + 1, period, previous) - elapsed
    end
    -- This window's hits have to become the previous window's and shrink.
    return 2 * period + 1 - mul_div_up(budget + 1, period, current) - elapsed
end

-- The current window and its two counts, from the stored state.
local function sliding_counts(state, now, period)
    local stored_window = tonumber(state[1]) or -2
    local window = math.max(math.floor(now / period), stored_window)
    local current, previous = 0, 0
    if window == stored_window then
        current, previous = tonumber(state[2]), tonumber(state[3])
    elseif window == stored_window + 1 then
        previous = tonumber(state[2])
    end
    return window, stored_window, current, previous
end

function sliding_window.check(key, now, cost, token, commit, limit, period)
    local state = redis.call('HMGET', key, 'w', 'c', 'p', 'r')
    local repeated = holds_token(state[4], token)
    local window, stored_window, current, previous = sliding_counts(state, now, period)
    local elapsed = math.max(now - window * period, 0)
    local used = still_weighing(previous, elapsed, period) + current
    local remaining = math.max(limit - used, 0)
    local reset = sliding_wait(previous, current, elapsed, period, 0)
    local answer = answer_without_hit(repeated, cost, limit, used, remaining, reset, function()
        return sliding_wait(previous, current, elapsed, period, limit - cost)
    end)
    if answer then
        return unpack(answer)
    end
    if commit then
        redis.call('HSET', key, 'w', int(window), 'c', int(current + cost), 'p', int(previous),
                   'r', with_token(state[4], token))
        if window ~= stored_window then
            expire_in(key, (window + 2) * period - now)
        end
    end
    return true, remaining - cost, 0, sliding_wait(previous, current + cost, elapsed, period, 0), repeated
end

-- Gives back from the current window first, then from the previous one.
function sliding_window.refund(key, now, cost, token, limit, period)
    local state = redis.call('HMGET', key, 'w', 'c', 'p')
    local window, stored_window, current, previous = sliding_counts(state, now, period)
    if current + previous == 0 or not first_refund(key, token) then
        return
    end
    local from_current = math.min(cost, current)
    current = current - from_current
    previous = math.max(previous - (cost - from_current), 0)
    redis.call('HSET', key, 'w', int(window), 'c', int(current), 'p', int(previous))
    if window ~= stored_window then
        expire_in(key, (window + 2) * period - now)
    end
end
