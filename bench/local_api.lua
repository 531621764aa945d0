-- wrk script for the launcher's local API: the connector's driver request,
-- POST /drivers/ensure with the bearer token read from VEXLO_API_TOKEN.
-- Every answer closes its connection, so wrk opens a new one per request.
--   VEXLO_API_TOKEN=<token> wrk -t4 -c200 -d10s -s bench/local_api.lua http://127.0.0.1:<port>

local token = os.getenv("VEXLO_API_TOKEN")
if token == nil or token == "" then
  error("VEXLO_API_TOKEN is not set")
end

wrk.method = "POST"
wrk.path = "/drivers/ensure"
wrk.body = '{"package":"bench-driver@1.0.0","target":"win-x64"}'
wrk.headers["authorization"] = "Bearer " .. token
wrk.headers["content-type"] = "application/json"

-- One line the benchmark program reads back.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk_result requests=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d max_us=%d " ..
    "errors_connect=%d errors_read=%d errors_write=%d errors_status=%d errors_timeout=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
