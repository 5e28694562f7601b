-- wrk script: one GET per connection ("Connection: close"), as the program
-- sends. Mode "repeat" resends one fixed registration; mode "new" makes
-- every request a registration never seen before; mode "spread" resends
-- registration "bulk<i>" for a random i below COUNT (as tandrel-bench-fill
-- stores them).
--   wrk ... -s registrations.lua -- MODE NONCE [COUNT]

local mode, nonce, count = "repeat", "0", 1
local counter = 0

local threads = {}

local tail = "&lname=Bench&zip=12345&email=bench%40example.invalid" ..
  "&country=United%20States&sex=Rather%20Not%20Say&age=&uname=Unregistered" ..
  "&reg=0&ml=1&update=0&ver=97&os=2000"

-- The values tandrel-bench-fill gives registration i.
local function bulk(i)
  local country = (i % 3 ~= 0) and "United%20States" or "Norway"
  local os = (i % 4 ~= 0) and "2000" or "98"
  return "/ls/lsreg.asp?fname=bulk" .. i .. "&lname=Bench&zip=12345&email=bench%40example.invalid" ..
    "&country=" .. country .. "&sex=Rather%20Not%20Say&age=" .. (i % 100) .. "&uname=Unregistered" ..
    "&reg=0&ml=1&update=0&ver=97&os=" .. os
end

function setup(thread)
  thread:set("tag", "t" .. #threads)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1] or "repeat"
  nonce = args[2] or "0"
  count = tonumber(args[3] or "1")
  math.randomseed(tonumber(nonce) or os.time())
  wrk.headers["Connection"] = "close"
end

function request()
  if mode == "new" then
    counter = counter + 1
    return wrk.format("GET", "/ls/lsreg.asp?fname=n" .. nonce .. tag .. "x" .. counter .. tail)
  elseif mode == "spread" then
    return wrk.format("GET", bulk(math.random(0, count - 1)))
  end
  return wrk.format("GET", "/ls/lsreg.asp?fname=Repeat" .. tail)
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.1f p99us=%d errors=%d non2xx=%d requests=%d\n",
    summary.requests / seconds, latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status, summary.requests))
end
