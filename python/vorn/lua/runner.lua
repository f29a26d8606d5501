-- ARGV: now (microseconds; negative: the server's clock), cost, mode (0: a
-- peek, 1: a hit, 2: a refund, 3: a release), token (names this call: a
-- repeated call finds it stored and applies nothing twice), then (algorithm,
-- arg, arg, shadow) for each key; a shadow limit (1) reports a denial but
-- lets the hit through.
-- A peek or a hit returns {allowed, the number of the limit described, its
-- remaining hits, its retry wait (-1: none), its reset wait, 1 when a shadow
-- limit denied}: integers only. A refund or a release returns {}.
local now = tonumber(ARGV[1])
if now < 0 then
    local time = redis.call('TIME')
    now = tonumber(time[1]) * 1000000 + tonumber(time[2])
end
local cost = tonumber(ARGV[2])
local mode = ARGV[3]
local token = ARGV[4]

local function limit_args(i)
    local at = 4 + (i - 1) * 4
    return algorithms[tonumber(ARGV[at + 1])], tonumber(ARGV[at + 2]), tonumber(ARGV[at + 3]), ARGV[at + 4] == '1'
end

if mode == '2' or mode == '3' then
    for i = 1, #KEYS do
        local algorithm, first, second = limit_args(i)
        if mode == '2' and algorithm.refund then
            algorithm.refund(KEYS[i], now, cost, token, first, second)
        elseif mode == '3' and algorithm.release then
            algorithm.release(KEYS[i], token, cost)
        end
    end
    return {}
end
local apply = mode == '1'

local function run(i, commit)
    local algorithm, first, second, shadow = limit_args(i)
    local result = {algorithm.check(KEYS[i], now, cost, token, commit, first, second)}
    result[6] = shadow
    return result
end

-- One limit decides and applies in one pass.
if #KEYS == 1 then
    local result = run(1, apply)
    local allowed, shadow = result[1], result[6]
    return {(allowed or shadow) and 1 or 0, 1, result[2], allowed and -1 or result[3], result[4],
            (shadow and not allowed) and 1 or 0}
end

-- Several decide first on the state as it is, and the hit is applied when
-- every limit that is not a shadow allows: to each limit that allows it.
local results = {}
local enforced_allow, repeated = true, false
for i = 1, #KEYS do
    results[i] = run(i, false)
    enforced_allow = enforced_allow and (results[i][1] or results[i][6])
    repeated = repeated or results[i][5]
end
-- A repeated call was allowed the first time: its hit is already counted.
repeated = apply and repeated
if apply and enforced_allow and not repeated then
    for i = 1, #KEYS do
        if results[i][1] then
            results[i] = run(i, true)
        end
    end
end
local allowed = enforced_allow or repeated

-- The limit to describe: when denied, among the enforced limits that deny,
-- one that never allows, else the longest wait; when allowed, the same among
-- shadow limits that deny; otherwise the one with the fewest hits left, a
-- shadow limit only when every limit is one.
local function denies(result)
    return not result[1] and (allowed == result[6])
end
local chosen, shadow_denied = nil, false
for i = 1, #KEYS do
    local candidate = results[i]
    if denies(candidate) then
        shadow_denied = allowed
        local best = chosen and results[chosen]
        if not best or (best[3] >= 0 and (candidate[3] < 0 or candidate[3] > best[3])) then
            chosen = i
        end
    end
end
if not chosen then
    -- Shadow limits are described only when every limit is one.
    for i = 1, #KEYS do
        local candidate = results[i]
        local best = chosen and results[chosen]
        if not best or (best[6] and not candidate[6])
                or (best[6] == candidate[6] and candidate[2] < best[2]) then
            chosen = i
        end
    end
end
local result = results[chosen]
return {allowed and 1 or 0, chosen, result[2], allowed and not shadow_denied and -1 or result[3], result[4],
        shadow_denied and 1 or 0}
