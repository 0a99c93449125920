-- wrk script for bench/wrk-load.sh against pouchdb-server, with the documents and modes of
-- velmora.lua: WRK_MODE create (one POST /DB per document), batch (WRK_BATCH documents per
-- POST /DB/_bulk_docs), read (GET /DB/_all_docs?include_docs=true), filter (POST /DB/_find with
-- WRK_FIND as the selector); WRK_DB the database; WRK_QUOTA and WRK_EXPECT as in velmora.lua.
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")
local mode = os.getenv("WRK_MODE") or "create"
local db = os.getenv("WRK_DB") or "einzeln"
local batch = tonumber(os.getenv("WRK_BATCH") or "500")
local find = os.getenv("WRK_FIND") or "{}"
local quota = tonumber(os.getenv("WRK_QUOTA") or "0")
local expect = tonumber(os.getenv("WRK_EXPECT") or "-1")
local json = { ["Content-Type"] = "application/json" }

local function doc(i)
  return '{"name":"Kunde ' .. i .. '","ort":"Musterstadt ' .. (i % 97) .. '","nr":' .. i .. '}'
end

function setup(thread) common.setup(thread) end

local counter = 0
acked = 0
failed = 0
right = 0
local body

function init(args)
  if mode == "batch" then
    local parts = {}
    for k = 1, batch do parts[#parts + 1] = doc(k) end
    body = '{"docs":[' .. table.concat(parts, ",") .. ']}'
  elseif mode == "filter" then
    body = '{"selector":' .. find .. ',"limit":1000000}'
  end
end

function request()
  common.started()
  if mode == "create" then
    counter = counter + 1
    return wrk.format("POST", "/" .. db, json, doc(id * 10000000 + counter))
  elseif mode == "batch" then
    return wrk.format("POST", "/" .. db .. "/_bulk_docs", json, body)
  elseif mode == "read" then
    return wrk.format("GET", "/" .. db .. "/_all_docs?include_docs=true")
  end
  return wrk.format("POST", "/" .. db .. "/_find", json, body)
end

function response(status, headers, reply)
  common.answered()
  if mode == "create" then
    if status == 201 and reply:find('"ok":true', 1, true) then
      acked = acked + 1
      right = right + 1
    else
      failed = failed + 1
    end
  elseif mode == "batch" then
    if status == 201 then
      local n = common.occurrences(reply, '"ok":true')
      acked = acked + n
      if n < batch then failed = failed + 1 else right = right + 1 end
    else
      failed = failed + 1
    end
  elseif status ~= 200 then
    failed = failed + 1
  elseif mode == "filter" and expect >= 0 then
    -- Only an answer with every hit is a query done.
    if common.occurrences(reply, '"_id":') == expect then right = right + 1 else failed = failed + 1 end
  else
    right = right + 1
  end
  if mode == "read" or mode == "filter" then
    -- Reads and queries stop at their quota of right answers.
    if quota > 0 and right >= quota then common.stop_thread() end
    return
  end
  if quota > 0 and acked >= quota then common.stop_thread() end
end

function done(summary, latency, requests)
  local sums, seconds = common.totals({ "acked", "failed", "right" })
  io.write(string.format("acked %d\nfailed %d\nrequests %d\nseconds %.3f\n", sums.acked, sums.failed, sums.right,
    seconds))
end
