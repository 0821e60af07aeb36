-- The request of standard_post.lua within HTTP sessions: each request
-- carries the Mcp-Session-Id of the next of the sessions that SESSION_IDS
-- lists (separated by spaces), in turn, so that the load spreads over as many
-- sessions as there are connections.
dofile("bench/http/standard_post.lua")
wrk.headers["Accept"] = "application/json, text/event-stream"

local ids = {}
for id in string.gmatch(os.getenv("SESSION_IDS") or "", "%S+") do
  ids[#ids + 1] = id
end
local turn = 0

request = function()
  turn = turn % #ids + 1
  wrk.headers["Mcp-Session-Id"] = ids[turn]
  return wrk.format()
end
