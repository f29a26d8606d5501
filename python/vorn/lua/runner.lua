-- ARGV: now (microseconds; negative: the server's clock), cost, apply (1: a
-- hit, 0: a peek), token (names this hit: a repeated call finds it stored
-- and applies nothing twice), then (algorithm, arg, arg) for each key.
-- Returns {allowed, the number of the limit described, its remaining hits,
-- its retry wait (-1: none), its reset wait}: integers only.
local now = tonumber(ARGV[1])
if now < 0 then
    local time = redis.call('TIME')
    now = tonumber(time[1]) * 1000000 + tonumber(time[2])
end
local cost = tonumber(ARGV[2])
local apply = ARGV[3] == '1'
local token = ARGV[4]

-- One limit decides and applies in one pass.
if #KEYS == 1 then
    local allowed, remaining, retry, reset = algorithms[tonumber(ARGV[5])](
        KEYS[1], now, cost, token, apply, tonumber(ARGV[6]), tonumber(ARGV[7]))
    return {allowed and 1 or 0, 1, remaining, allowed and -1 or retry, reset}
end

-- Several decide first on the state as it is, and the hit is applied to all
-- only when every one allows.
local function run(i, commit)
    local at = 4 + (i - 1) * 3
    return {algorithms[tonumber(ARGV[at + 1])](KEYS[i], now, cost, token, commit,
                                                tonumber(ARGV[at + 2]), tonumber(ARGV[at + 3]))}
end
local results = {}
local all_allow, repeated = true, false
for i = 1, #KEYS do
    results[i] = run(i, false)
    all_allow = all_allow and results[i][1]
    repeated = repeated or results[i][5]
end
-- A repeated call was allowed the first time: its hit is already counted.
repeated = apply and repeated
if apply and all_allow and not repeated then
    for i = 1, #KEYS do
        results[i] = run(i, true)
    end
end
local allowed = all_allow or repeated

local chosen = 1
for i = 2, #KEYS do
    local candidate, best = results[i], results[chosen]
    if allowed then
        if candidate[2] < best[2] then
            chosen = i
        end
    elseif not candidate[1] and (best[1] or (best[3] >= 0 and (candidate[3] < 0 or candidate[3] > best[3]))) then
        -- Among the limits that deny: one that never allows, else the longest wait.
        chosen = i
    end
end
local result = results[chosen]
return {allowed and 1 or 0, chosen, result[2], allowed and -1 or result[3], result[4]}
