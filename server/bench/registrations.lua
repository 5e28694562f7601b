-- wrk script: one GET per connection ("Connection: close"), as the program
-- sends. Mode "repeat" resends one fixed registration; mode "new" makes
-- every request a registration never seen before.
--   wrk ... -s registrations.lua -- MODE NONCE

local mode, nonce = "repeat", "0"
local counter = 0

local threads = {}

local tail = "&lname=Bench&zip=12345&email=bench%40example.invalid" ..
  "&country=United%20States&sex=Rather%20Not%20Say&age=&uname=Unregistered" ..
  "&reg=0&ml=1&update=0&ver=97&os=2000"

function setup(thread)
  thread:set("tag", "t" .. #threads)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1] or "repeat"
  nonce = args[2] or "0"
  wrk.headers["Connection"] = "close"
end

function request()
  if mode == "new" then
    counter = counter + 1
    return wrk.format("GET", "/ls/lsreg.asp?fname=n" .. nonce .. tag .. "x" .. counter .. tail)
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
